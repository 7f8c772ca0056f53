#include "platform/directory.h"

#include <algorithm>
#include <new>

#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace sorane {

namespace {

EntryKind KindOfAttributes(DWORD attributes, DWORD reparseTag) {
  // A link to a folder counts as the folder, as on Linux.
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::kOther;
  // A Unix socket is a reparse point of its own kind; reading it would block.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTag == IO_REPARSE_TAG_AF_UNIX) return EntryKind::kOther;
  return EntryKind::kFile;
}

}  // namespace

bool ListDirectory(const char16_t *dir, std::vector<DirectoryEntry> &out) {
  out.clear();
  std::wstring pattern;
  if (!WideOperationPath(dir, pattern)) return false;
  if (pattern.back() != L'\\') pattern.push_back(L'\\');
  pattern.push_back(L'*');
  WIN32_FIND_DATAW data;
  // The basic form leaves out the short 8.3 names, which nothing here needs.
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // Only an empty drive root has no "." to find.
    if (error == ERROR_FILE_NOT_FOUND && IsDirectory(dir)) return true;
    RecordSystemError(static_cast<int32_t>(error));
    return false;
  }
  DWORD error = ERROR_NO_MORE_FILES;
  // The handle is closed on every way out, a listing too large for memory included; that
  // failure is the caller's to report, told as what it is.
  try {
    do {
      const wchar_t *name = data.cFileName;
      if (name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0))) continue;
      out.push_back(DirectoryEntry{FromWide(name), KindOfAttributes(data.dwFileAttributes, data.dwReserved0)});
    } while (FindNextFileW(find, &data));
    error = GetLastError();
  } catch (const std::bad_alloc &) {
    error = ERROR_NOT_ENOUGH_MEMORY;
  }
  FindClose(find);
  if (error != ERROR_NO_MORE_FILES) {
    out.clear();
    RecordSystemError(static_cast<int32_t>(error));
    return false;
  }
  std::sort(out.begin(), out.end(),
            [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
  return true;
}

EntryKind KindOfPath(const char16_t *path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return EntryKind::kOther;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return EntryKind::kOther;
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::kDirectory;
  // The attributes do not tell a device name (NUL, COM1) from a file: ask the handle,
  // opened without access rights, which neither reads nor waits.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return EntryKind::kFile;  // e.g. locked: opening it fails like a missing file
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  return type == FILE_TYPE_DISK ? EntryKind::kFile : EntryKind::kOther;
}

bool IsRegularFile(const char16_t *path) { return KindOfPath(path) == EntryKind::kFile && PathExists(path); }

bool CheckRegularFile(const char16_t *path) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return false;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) {
    RecordSystemError();
    return false;
  }
  if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    RecordSystemError(ERROR_DIRECTORY);
    return false;
  }
  return KindOfPath(path) == EntryKind::kFile;
}

}  // namespace sorane
