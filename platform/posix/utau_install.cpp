/*
 * Finds a Wine prefix and, through its registry file, the UTAU installed there, its voice root and
 * its data folder. FindWinePrefix comes first; its result is passed to the functions that read
 * user.reg and turn Windows drive paths into native ones. A missing prefix, key or drive yields an
 * empty or false result. The overloads that take no prefix look it up again on each call, so
 * nothing is cached or shared between calls.
 */
#include "platform/posix/wine_prefix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/directory.h"
#include "platform/path.h"
#include "platform/text.h"
#include "platform/user_folders.h"
#include "platform/utau_setting.h"

namespace sorane {

namespace {

bool IsNativeDirectory(const std::string &path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links to the real folder, or keeps the path as given when it cannot be resolved.
std::string RealFolder(const std::string &path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved)) return resolved;
  return path;
}

// A lone "/" stays, since it is the root folder itself.
std::string StripFinalSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The name becomes a single folder under drive_c/users, so one that holds a slash is passed over.
std::string UserName() {
  const char *user = std::getenv("USER");
  if (user && user[0] && !std::strchr(user, '/')) return user;
  if (const struct passwd *pw = ::getpwuid(::getuid()))
    if (pw->pw_name && pw->pw_name[0] && !std::strchr(pw->pw_name, '/')) return pw->pw_name;
  return std::string();
}

char16_t LowerAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

// The -1 is what ends the run of digits in UnescapeRegistryText.
int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  c = LowerAscii(c);
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  return -1;
}

// Reads a registry file string from s[i] (just past its opening quote) up to the
// unescaped `close`; i ends past it. False when the line ends first.
bool UnescapeRegistryText(const std::u16string &s, size_t &i, char16_t close, std::u16string &out) {
  out.clear();
  while (i < s.size()) {
    char16_t c = s[i++];
    if (c == close) return true;
    // A backslash that is the last character has nothing to escape and is kept as it is.
    if (c != u'\\' || i >= s.size()) {
      out.push_back(c);
      continue;
    }
    char16_t e = s[i++];
    switch (e) {
      case u'a': out.push_back(u'\a'); break;
      case u'b': out.push_back(u'\b'); break;
      case u'e': out.push_back(u'\x1b'); break;
      case u'f': out.push_back(u'\f'); break;
      case u'n': out.push_back(u'\n'); break;
      case u'r': out.push_back(u'\r'); break;
      case u't': out.push_back(u'\t'); break;
      case u'v': out.push_back(u'\v'); break;
      case u'x': {
        // Up to four hex digits give one UTF-16 unit.
        char16_t value = 0;
        int digits = 0;
        while (digits < 4 && i < s.size() && HexValue(s[i]) >= 0) value = static_cast<char16_t>(value * 16 + HexValue(s[i++])), ++digits;
        // The text \x3042 gives U+3042; with no hex digit after it, the x stands for itself.
        out.push_back(digits ? value : u'x');
        break;
      }
      default:
        if (e >= u'0' && e <= u'7') {
          // Up to three octal digits: \101 gives (1 * 8 + 0) * 8 + 1 = 65, the letter A.
          char16_t value = static_cast<char16_t>(e - u'0');
          for (int digits = 1; digits < 3 && i < s.size() && s[i] >= u'0' && s[i] <= u'7'; ++digits)
            value = static_cast<char16_t>(value * 8 + (s[i++] - u'0'));
          out.push_back(value);
        } else {
          out.push_back(e);  // "\\", "\"", "\[" and any other escaped character
        }
    }
  }
  return false;
}

bool SameKey(const std::u16string &a, const std::u16string &b) {
  // The comparison gets bare pointers and so stops at a zero unit, which an escape such as \0 can
  // put into the text; the sizes catch what follows it.
  return U16CompareNoCaseAscii(a.c_str(), b.c_str()) == 0 && a.size() == b.size();
}

std::u16string Native16(const std::string &native) { return PathFromNative(native); }

}  // namespace

WinePrefix FindWinePrefix() {
  WinePrefix prefix;
  std::string root;
  const char *env = std::getenv("WINEPREFIX");
  // A set WINEPREFIX decides alone: if it is no folder, ~/.wine is not tried instead.
  if (env && env[0]) {
    root = env;
  } else {
    std::string home = HomeFolder();
    if (!home.empty()) root = StripFinalSlashes(home) + "/.wine";
  }
  if (!IsNativeDirectory(root)) return prefix;
  prefix.root = StripFinalSlashes(RealFolder(root));
  return prefix;
}

bool IsDrivePath(const std::u16string &path) {
  if (path.size() < 2 || path[1] != u':') return false;
  char16_t letter = LowerAscii(path[0]);
  if (letter < u'a' || letter > u'z') return false;
  // "C:" and "C:\voice" pass; "C:voice", which is relative to the drive's current folder, does
  // not.
  return path.size() == 2 || IsPathSeparator(path[2]);
}

bool MapDrivePath(const WinePrefix &prefix, const std::u16string &path, std::u16string &out) {
  if (!prefix.present() || !IsDrivePath(path)) return false;
  const char letter = static_cast<char>(LowerAscii(path[0]));
  std::string drive;
  // Wine keeps a link for each drive letter in dosdevices. Without one, the drive_c style folder
  // in the prefix is used.
  std::string device = prefix.root + "/dosdevices/" + letter + ":";
  if (IsNativeDirectory(device)) {
    drive = RealFolder(device);
  } else {
    std::string folder = prefix.root + "/drive_" + letter;
    if (!IsNativeDirectory(folder)) return false;
    drive = folder;
  }
  drive = StripFinalSlashes(drive);
  // A drive linked to the root would otherwise double the slash: "Z:\home" has to become "/home",
  // not "//home".
  std::u16string mapped = Native16(drive == "/" ? std::string() : drive);
  std::u16string rest = path.substr(2);
  for (char16_t &c : rest)
    if (c == u'\\') c = kPathSeparator;
  // Only a bare "C:" gets here without a separator; it maps to the drive's folder with one at the
  // end.
  if (rest.empty() || rest[0] != kPathSeparator) mapped.push_back(kPathSeparator);
  mapped += rest;
  out = mapped;
  return true;
}

// Reads the file line by line: a "[" line sets whether the wanted key is open, and value lines
// count only while it is. Key and value names are compared without regard to ASCII case. False
// covers a missing file, key or value as well as a value that is not a string.
bool ReadWineRegistryString(const std::string &file, const std::u16string &key, const std::u16string &name,
                            std::u16string &out) {
  if (!IsRegularFile(Native16(file).c_str())) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string raw;
  bool inKey = false;
  std::u16string text;
  while (std::getline(in, raw)) {
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.empty()) continue;
    if (raw[0] == '[') {
      if (inKey) return false;  // the key ended without the value
      std::u16string line = Utf8ToU16(raw);
      size_t i = 1;
      // Reading stops at the unescaped "]", so whatever follows the key's name on that line is
      // ignored.
      inKey = UnescapeRegistryText(line, i, u']', text) && SameKey(text, key);
      continue;
    }
    if (!inKey) continue;
    std::u16string line = Utf8ToU16(raw);
    size_t i = 0;
    std::u16string valueName;
    // "@" marks the key's default value. valueName stays empty, so it is found by asking for an
    // empty name.
    if (line[0] == u'@') {
      i = 1;
    } else if (line[0] == u'"') {
      i = 1;
      if (!UnescapeRegistryText(line, i, u'"', valueName)) continue;
    } else {
      continue;
    }
    if (i >= line.size() || line[i] != u'=' || !SameKey(valueName, name)) continue;
    ++i;
    // A plain string, or an expandable one (kept unexpanded, as the registry gives it).
    if (line.compare(i, 7, u"str(2):") == 0) i += 7;
    // A value of another type, such as dword, has no quote here, and the search ends because the
    // name has already matched.
    if (i >= line.size() || line[i] != u'"') return false;
    ++i;
    return UnescapeRegistryText(line, i, u'"', out);
  }
  return false;
}

UtauInstall FindUtauInstall(const WinePrefix &prefix) {
  UtauInstall install;
  if (!prefix.present()) return install;
  std::u16string command;
  if (!ReadWineRegistryString(prefix.root + "/user.reg", kUtauCommandKey, u"", command) ||
      !ParseUtauCommand(command, install))
    return install;
  std::u16string folder;
  // The file name is appended directly, so install.folder has to end in a separator. If the folder
  // cannot be mapped, the install is still returned, only without a voice root read from
  // setting.ini.
  if (MapDrivePath(prefix, install.folder, folder)) ReadUtauVoiceRoot((folder + u"setting.ini").c_str(), install.voiceRoot);
  return install;
}

// With UTAU in the prefix, the registry's AppData entry is asked first, then the usual user
// folders. Otherwise the data goes to XDG_DATA_HOME or ~/.local/share. The folder returned need
// not exist yet.
std::u16string UtauDataRoot(const WinePrefix &prefix, bool utauInPrefix) {
  const std::u16string kUtau = std::u16string(1, kPathSeparator) + u"UTAU";
  if (prefix.present() && utauInPrefix) {
    std::u16string appData, mapped;
    if (ReadWineRegistryString(prefix.root + "/user.reg",
                               u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", u"AppData",
                               appData) &&
        MapDrivePath(prefix, appData, mapped)) {
      while (mapped.size() > 1 && mapped.back() == kPathSeparator) mapped.pop_back();
      return mapped + kUtau;
    }
    // Without the shell folder entry: the layout Wine makes for the user.
    std::string users = prefix.root + "/drive_c/users/" + UserName();
    std::string roaming = users + "/AppData/Roaming";
    // The older folder name is taken only when it exists and the newer one does not; with neither,
    // the newer path is returned.
    if (!IsNativeDirectory(roaming) && IsNativeDirectory(users + "/Application Data"))
      roaming = users + "/Application Data";
    return Native16(roaming) + kUtau;
  }
  std::string data;
  const char *xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') {
    data = xdg;
  } else {
    std::string home = HomeFolder();
    // An empty result means that there is neither an absolute XDG_DATA_HOME nor a home folder.
    if (home.empty()) return std::u16string();
    data = StripFinalSlashes(home) + "/.local/share";
  }
  return Native16(StripFinalSlashes(data)) + kUtau;
}

std::vector<std::u16string> ProgramFilesFolders(const WinePrefix &prefix) {
  std::vector<std::u16string> folders;
  for (const char16_t *windows : {u"C:\\Program Files", u"C:\\Program Files (x86)"}) {
    std::u16string mapped;
    // Fails only when drive C cannot be mapped; whether the folder itself exists is not checked.
    if (MapDrivePath(prefix, windows, mapped)) folders.push_back(mapped);
  }
  return folders;
}

UtauInstall FindUtauInstall() { return FindUtauInstall(FindWinePrefix()); }

std::u16string UtauDataRoot(bool utauFound) { return UtauDataRoot(FindWinePrefix(), utauFound); }

bool MapWindowsPath(const std::u16string &path, std::u16string &out) {
  return MapDrivePath(FindWinePrefix(), path, out);
}

std::vector<std::u16string> RefusedVoiceFolders() { return ProgramFilesFolders(FindWinePrefix()); }

// Linux file names are case-sensitive, and the mapped prefix folders are already real
// paths, so the texts are compared as they are.
bool PathBeginsWithFolder(const std::u16string &path, const std::u16string &folder) {
  // Every path begins with an empty text, so an empty folder is ruled out first.
  return !folder.empty() && path.compare(0, folder.size(), folder) == 0;
}

}  // namespace sorane
