#include "platform/path.h"

#include <fcntl.h>
#include <io.h>
#include <shlobj.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/system_error.h"
#include "platform/text.h"
#include "platform/win32/windows_api.h"

namespace sorane {

PathCheck CheckPathPolicy(const char16_t *path, size_t room) {
  const std::u16string_view text(path ? path : u"", U16Length(path));
  // The limit is on the path the system makes of it, with the current folder in front.
  size_t fullUnits = 0;
  if (!text.empty()) {
    const std::wstring wide(AsWide(path), text.size());
    if (const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr); need > 0) {
      std::wstring full(need, L'\0');
      const DWORD n = GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
      if (n > 0 && n < need) fullUnits = n;
    }
  }
  return CheckWindowsPathRules(text, fullUnits, room);
}

bool WidePath(const char16_t *path, std::wstring &out) {
  out.clear();
  if (!CheckPathPolicy(path).ok()) return false;
  out.assign(AsWide(path), U16Length(path));
  for (wchar_t &c : out)
    if (c == L'/') c = L'\\';
  return true;
}

bool WideOperationPath(const char16_t *path, std::wstring &out) {
  if (WidePath(path, out)) return true;
  // The system's own answer for an empty name; every other refusal is the name's form.
  RecordSystemError(static_cast<int32_t>(path && path[0] ? ERROR_INVALID_NAME : ERROR_PATH_NOT_FOUND));
  return false;
}

void RecordOpenFailure(const std::wstring &wide) {
  const DWORD error = GetLastError();
  const DWORD attributes = error == ERROR_ACCESS_DENIED ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
  const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  RecordSystemError(static_cast<int32_t>(folder ? ERROR_DIRECTORY : error));
}

std::u16string KnownFolder(const GUID &id) {
  PWSTR folder = nullptr;
  std::u16string result;
  // Not created when missing: the callers create what they need themselves.
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &folder)) && folder) {
    result = FromWide(folder);
    while (result.size() > 3 && result.back() == u'\\') result.pop_back();
  }
  CoTaskMemFree(folder);
  return result;
}

std::string NativePath(const char16_t *path) {
  std::string s = U16ToUtf8(path);
  for (char &c : s)
    if (c == '/') c = '\\';
  return s;
}

std::u16string PathFromNative(const std::string &native) {
  std::u16string s = Utf8ToU16(native);
  for (char16_t &c : s)
    if (c == u'/') c = u'\\';
  return s;
}

namespace {

struct OpenMode {
  DWORD access = 0;
  DWORD disposition = 0;
  int crtFlags = 0;
  char crtMode[4] = {};  // the mode _fdopen understands: no "x"
};

// fopen's modes: r, w or a, then any of "+", "b", "t" and "x" (w only).
bool ParseMode(const char *mode, OpenMode &m) {
  const char kind = mode[0];
  bool plus = false, exclusive = false, text = false;
  for (const char *p = mode + 1; *p; ++p) {
    if (*p == '+') plus = true;
    else if (*p == 'x' && kind == 'w') exclusive = true;
    else if (*p == 't') text = true;
    else if (*p != 'b') return false;
  }
  switch (kind) {
    case 'r':
      m.access = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      m.disposition = OPEN_EXISTING;
      m.crtFlags = plus ? 0 : _O_RDONLY;
      break;
    case 'w':
      m.access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      m.disposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
      break;
    case 'a':
      m.access = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      m.disposition = OPEN_ALWAYS;
      m.crtFlags = _O_APPEND;
      break;
    default:
      return false;
  }
  if (text) m.crtFlags |= _O_TEXT;
  size_t n = 0;
  m.crtMode[n++] = kind;
  if (plus) m.crtMode[n++] = '+';
  m.crtMode[n++] = text ? 't' : 'b';
  return true;
}

}  // namespace

std::FILE *OpenFile(const char16_t *path, const char *mode) {
  std::wstring wide;
  OpenMode m;
  if (!WideOperationPath(path, wide)) return nullptr;
  if (!mode || !ParseMode(mode, m)) {
    RecordSystemError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Others may read, write and rename meanwhile, as on Linux: the export and the
  // analysis replace files that a reader may hold open.
  HANDLE h = CreateFileW(wide.c_str(), m.access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         m.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RecordOpenFailure(wide);
    return nullptr;
  }
  // Only files on a disk: the names of devices are refused above, but a pipe, or a
  // device the name rules do not know, would swallow what is written or block a reader.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    RecordSystemError(ERROR_INVALID_NAME);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), m.crtFlags);
  if (fd < 0) {
    CloseHandle(h);
    RecordSystemError(ERROR_TOO_MANY_OPEN_FILES);
    return nullptr;
  }
  std::FILE *file = _fdopen(fd, m.crtMode);
  if (!file) {
    _close(fd);
    RecordSystemError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return file;
}

bool StartFlushToDisk(std::FILE *file) {
  if (!file) return false;
  if (std::fflush(file) != 0) {
    RecordSystemError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return false;
  }
  return true;  // the system writes back on its own; FlushFileBuffers would wait
}

bool FlushFileToDisk(std::FILE *file) {
  if (!file) return false;
  if (std::fflush(file) != 0) {
    // The C library keeps only errno; a full disk is what a failed flush is met with.
    RecordSystemError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
    return false;
  }
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (h == INVALID_HANDLE_VALUE || !FlushFileBuffers(h)) {
    RecordSystemError();
    return false;
  }
  return true;
}

bool PathExists(const char16_t *path) {
  std::wstring wide;
  return WidePath(path, wide) && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::u16string ResolvedPath(const char16_t *path) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return {};
  // Opened for no access, which folders allow with backup semantics; the handle's final
  // name is the path with links and junctions followed.
  HANDLE handle = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    RecordSystemError();
    return {};
  }
  wchar_t buffer[4096];
  const DWORD length = GetFinalPathNameByHandleW(handle, buffer, 4096, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (length == 0 || length >= 4096) {
    RecordSystemError(static_cast<int32_t>(length == 0 ? error : ERROR_FILENAME_EXCED_RANGE));
    return {};
  }
  std::u16string out = FromWide(buffer);
  // "\\?\C:\..." as the call gives it; "\\?\UNC\host\share" for a share.
  if (out.rfind(u"\\\\?\\UNC\\", 0) == 0) return u"\\\\" + out.substr(8);
  if (out.rfind(u"\\\\?\\", 0) == 0) return out.substr(4);
  return out;
}

bool IsDirectory(const char16_t *path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return false;
  DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateFolders(const char16_t *path) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return false;
  // Each folder from the top down, past the drive ("C:\") or share ("\\host\share\");
  // one that exists already is no failure.
  size_t from = 0;
  if (wide.size() >= 2 && wide[1] == L':') {
    from = 2;
  } else if (wide.size() >= 2 && wide[0] == L'\\' && wide[1] == L'\\') {
    from = wide.find(L'\\', 2);
    from = from == std::wstring::npos ? wide.size() : wide.find(L'\\', from + 1);
  }
  for (size_t at = wide.find(L'\\', from + 1); from < wide.size(); at = wide.find(L'\\', at + 1)) {
    std::wstring part = wide.substr(0, at);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      RecordSystemError();
      return false;
    }
    if (at == std::wstring::npos) break;
  }
  if (IsDirectory(path)) return true;
  RecordSystemError(ERROR_ALREADY_EXISTS);  // a file stands where the folder should be
  return false;
}

bool RemoveFile(const char16_t *path) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return false;
  if (DeleteFileW(wide.c_str())) return true;
  const DWORD error = GetLastError();
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
  RecordSystemError(static_cast<int32_t>(error));
  return false;
}

bool RenameFile(const char16_t *from, const char16_t *to) {
  std::wstring wideFrom, wideTo;
  if (!WideOperationPath(from, wideFrom) || !WideOperationPath(to, wideTo)) return false;
  // Write-through: the rename is on the disk when the call returns, after the data
  // that FlushFileToDisk pushed there.
  if (MoveFileExW(wideFrom.c_str(), wideTo.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
  RecordSystemError();
  return false;
}

}  // namespace sorane
