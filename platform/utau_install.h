// Finding UTAU and its folders on a machine without Windows. UTAU runs under Wine,
// so its registry entry, its drives and its user folders live in a Wine prefix.
// Everything here only reads files; nothing named in them is ever run.
#pragma once
#include <string>
#include <vector>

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

struct UtauInstall {
  bool found = false;       // the registry names utau.exe
  std::u16string folder;    // as the registry gives it, ending in "\"
  std::u16string voiceRoot; // folder + "voice", or the last "VoiceRoot=" of setting.ini
};

// Reads UTAU's open command from the prefix's user registry, and its setting.ini.
UtauInstall FindUtauInstall(const WinePrefix &prefix);

// The folder of UTAU's per-user data: the Wine user's roaming application data when
// UTAU lives in the prefix, else the native per-user data folder; "UTAU" appended.
std::u16string UtauDataRoot(const WinePrefix &prefix, bool utauInPrefix);

// The prefix's Program Files folders, mapped to native paths; none without a prefix.
std::vector<std::u16string> ProgramFilesFolders(const WinePrefix &prefix);

}  // namespace sorane
