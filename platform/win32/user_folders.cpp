/*
 * Finds the user's roaming application data and profile folders; only the profile path becomes
 * UTF-8.
 */
#include "platform/user_folders.h"

#include "platform/text.h"
#include "platform/win32/windows_api.h"

#include <knownfolders.h>

namespace sorane {

std::u16string UserAppDataFolder() { return KnownFolder(FOLDERID_RoamingAppData); }

std::string HomeFolder() { return U16ToUtf8(KnownFolder(FOLDERID_Profile)); }

}  // namespace sorane
