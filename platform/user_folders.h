// Per-user folders of the desktop.
#pragma once
#include <string>

namespace sorane {

// The user's folder for application settings (what Windows calls the roaming
// application data): $XDG_CONFIG_HOME when it is an absolute path, else ~/.config.
// No final separator; empty when no home folder is known. Nothing is created.
std::u16string UserAppDataFolder();

// The user's home folder in native form: $HOME when it is an absolute path, else the
// user database's entry; empty when neither is known.
std::string HomeFolder();

}  // namespace sorane
