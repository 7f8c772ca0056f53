// UTAU under Wine: its registry entry, its drives and its user folders live in a Wine
// prefix. This is how the UTAU lookup of utau_install.h works on this system; the
// functions that take a prefix are here for the tests of each step.
#pragma once
#include <string>
#include <vector>

#include "platform/utau_install.h"

namespace sorane {

struct WinePrefix {
  std::string root;  // native folder of the prefix, without a final "/"; empty: none
  bool present() const { return !root.empty(); }
};

// $WINEPREFIX, else ~/.wine, when that folder exists.
WinePrefix FindWinePrefix();

// True for "X:\..." or "X:/..." (and a bare "X:").
bool IsDrivePath(const std::u16string &path);

// Maps a drive-letter path through the prefix's drive folders (dosdevices/x:, else
// drive_x), reading "\" as a separator. Returns false, leaving out untouched, when the
// path is no drive path or the prefix has no such drive.
bool MapDrivePath(const WinePrefix &prefix, const std::u16string &path, std::u16string &out);

// The value `name` (empty: the key's default value) of `key` (backslash-separated,
// matched without regard to ASCII case) in a Wine registry file such as user.reg.
// Only string values count. False when the file, key or value is not there.
bool ReadWineRegistryString(const std::string &file, const std::u16string &key, const std::u16string &name,
                            std::u16string &out);

// The steps of utau_install.h in the given prefix.
UtauInstall FindUtauInstall(const WinePrefix &prefix);
// The Wine user's roaming application data when UTAU lives in the prefix, else the
// native per-user data folder; "UTAU" appended.
std::u16string UtauDataRoot(const WinePrefix &prefix, bool utauInPrefix);
// The prefix's Program Files folders, mapped to native paths; none without a prefix.
std::vector<std::u16string> ProgramFilesFolders(const WinePrefix &prefix);

}  // namespace sorane
