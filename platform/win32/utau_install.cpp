/*
 * Locates a UTAU installation and its folders, and compares paths with folders. FindUtauInstall
 * goes from the registry command to the program's folder and then to the voice root in
 * setting.ini. The folder checks rest on KnownFolder and on FullPath, which brings different
 * spellings into one form.
 */
#include "platform/utau_install.h"

#include "platform/path.h"
#include "platform/utau_setting.h"
#include "platform/win32/windows_api.h"

#include <knownfolders.h>

namespace sorane {

namespace {

// A string value of HKEY_CURRENT_USER; an expandable one is kept as it is written.
bool ReadUserRegistryString(const char16_t *key, std::u16string &out) {
  const DWORD kinds = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  for (int attempt = 0; attempt < 4; ++attempt) {  // the value may grow between the two calls
    DWORD bytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, AsWide(key), nullptr, kinds, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
      return false;
    // The size is in bytes, so 20 bytes give 10 units, plus one spare.
    std::u16string value(bytes / sizeof(char16_t) + 1, u'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(char16_t));
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, AsWide(key), nullptr, kinds, nullptr, value.data(), &bytes);
    // The value outgrew the buffer since it was measured, so measure again; after four attempts
    // the read fails.
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return false;
    value.resize(bytes / sizeof(char16_t));
    while (!value.empty() && value.back() == u'\0') value.pop_back();
    out = value;
    return true;
  }
  return false;
}

// The path made absolute, "/" read as "\", ".." resolved and short 8.3 names made
// long (when the path exists), so that every spelling of a folder compares the same.
std::wstring FullPath(const std::u16string &path) {
  std::wstring wide;
  if (!WidePath(path.c_str(), wide)) return std::wstring();
  wchar_t full[MAX_PATH];
  DWORD n = GetFullPathNameW(wide.c_str(), MAX_PATH, full, nullptr);
  // When the buffer is too small, the result is the size needed and `full` holds no usable path.
  if (n == 0 || n >= MAX_PATH) return std::wstring();
  wchar_t longer[MAX_PATH];
  DWORD m = GetLongPathNameW(full, longer, MAX_PATH);
  // The long form cannot be had for a path that does not exist; the absolute one then serves.
  return (m > 0 && m < MAX_PATH) ? std::wstring(longer, m) : std::wstring(full, n);
}

}  // namespace

UtauInstall FindUtauInstall() {
  UtauInstall install;
  std::u16string command;
  if (!ReadUserRegistryString(kUtauCommandKey, command) || !ParseUtauCommand(command, install)) return install;
  // The name is appended without a separator, so install.folder has to end with one.
  ReadUtauVoiceRoot((install.folder + u"setting.ini").c_str(), install.voiceRoot);
  return install;
}

std::u16string UtauDataRoot(bool) {
  std::u16string folder = KnownFolder(FOLDERID_RoamingAppData);
  if (folder.empty()) return folder;
  if (folder.back() != u'\\') folder.push_back(u'\\');
  return folder + u"UTAU";
}

bool MapWindowsPath(const std::u16string &path, std::u16string &out) {
  if (path.empty()) return false;
  out = path;
  for (char16_t &c : out)
    if (c == u'/') c = u'\\';
  return true;
}

std::vector<std::u16string> RefusedVoiceFolders() {
  std::vector<std::u16string> folders;
  for (const GUID *id : {&FOLDERID_ProgramFiles, &FOLDERID_ProgramFilesX86}) {
    std::u16string folder = KnownFolder(*id);
    if (folder.empty()) continue;
    bool seen = false;
    // Both ids can name the same folder, as on 32-bit Windows; it is listed once.
    for (const std::u16string &f : folders) seen = seen || f == folder;
    if (!seen) folders.push_back(folder);
  }
  return folders;
}

bool PathBeginsWithFolder(const std::u16string &path, const std::u16string &folder) {
  if (folder.empty()) return false;
  std::wstring p = FullPath(path), f = FullPath(folder);
  // Text that FullPath cannot resolve is compared as it was given.
  if (f.empty()) f.assign(AsWide(folder.c_str()), folder.size());
  if (p.empty()) p.assign(AsWide(path.c_str()), path.size());
  // Also keeps the comparison below, which reads f.size() units of both, inside p.
  if (p.size() < f.size()) return false;
  // File names on Windows match without regard to case.
  return CompareStringOrdinal(p.c_str(), static_cast<int>(f.size()), f.c_str(), static_cast<int>(f.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace sorane
