// Finding UTAU and the folders around it: its install folder and voice root, the
// per-user data root, and the folders a voice bank may not be loaded from. On Windows
// they come from the registry and the shell; elsewhere UTAU runs under Wine, and they
// are read from the Wine prefix. Everything here only reads; nothing named in it is
// ever run.
#pragma once
#include <string>
#include <vector>

namespace sorane {

struct UtauInstall {
  bool found = false;       // the registry names utau.exe
  std::u16string folder;    // as the registry gives it (a Windows path), ending in "\"
  std::u16string voiceRoot; // folder + "voice", or the last "VoiceRoot=" of setting.ini
};

// Reads UTAU's open command from the user's registry, and its setting.ini.
UtauInstall FindUtauInstall();

// The folder of UTAU's per-user data: the user's roaming application data with "UTAU"
// appended, as this system's path. `utauFound` says whether FindUtauInstall found UTAU
// (elsewhere than on Windows, only then is its data inside the Wine prefix). Empty
// when no such folder is known.
std::u16string UtauDataRoot(bool utauFound);

// Turns a path written on Windows (drive letter, "\" or "/" between the parts) into
// this system's path. False, leaving out untouched, when the path names nothing here:
// no drive path, or a drive this machine does not have.
bool MapWindowsPath(const std::u16string &path, std::u16string &out);

// The Program Files folders, in this system's form; none when they are not known.
std::vector<std::u16string> RefusedVoiceFolders();

// True when `path` lies in `folder` or is it, as far as the two texts tell: `path`
// begins with `folder`. On Windows case is ignored and `path` is first made absolute
// (".." and short names resolved), since all those spell the same folder there.
bool PathBeginsWithFolder(const std::u16string &path, const std::u16string &folder);

}  // namespace sorane
