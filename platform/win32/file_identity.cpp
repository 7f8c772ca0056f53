/*
 * Identifies files by volume serial number and 64-bit file index instead of by path, so two hard
 * links to one file give equal values. One function asks for a single path through its handle. The
 * other takes the indexes from a folder's listing, without opening the entries, and pairs them
 * with the folder's own volume.
 */
#include "platform/file_identity.h"

#include <string>
#include <utility>

#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace sorane {

bool ReadFileIdentity(const char16_t *path, FileIdentity &identity) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return false;
  // No access asked and every sharing allowed: a file another program holds open is
  // still told apart. Backup semantics lets folders open too.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RecordSystemError();
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool ok = GetFileInformationByHandle(h, &info) != 0;
  // Saved before CloseHandle, which may replace the thread's last error.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (!ok) {
    RecordSystemError(static_cast<int32_t>(error));
    return false;
  }
  identity = {info.dwVolumeSerialNumber,
              (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return true;
}

bool ReadFolderIdentities(const char16_t *folder, std::vector<FolderEntryIdentity> &entries) {
  entries.clear();
  std::wstring wide;
  if (!WidePath(folder, wide)) return false;
  HANDLE h = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) != 0;
  const uint64_t volume = info.dwVolumeSerialNumber;
  // The listing's records, 8-byte aligned, as many as fit in each call.
  alignas(8) unsigned char buffer[64 * 1024];
  // The restart class begins at the first entry; the plain class continues where the previous call
  // stopped.
  for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo; ok; kind = FileIdBothDirectoryInfo) {
    if (!GetFileInformationByHandleEx(h, kind, buffer, sizeof buffer)) {
      // Running out of entries is the normal end; another error fails the listing, and what was
      // gathered is cleared below.
      ok = GetLastError() == ERROR_NO_MORE_FILES;
      break;
    }
    for (size_t at = 0;;) {
      const auto *record = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer + at);
      FolderEntryIdentity entry;
      // FileNameLength counts bytes, and the name has no terminator: 10 bytes are 5 units.
      entry.name.assign(reinterpret_cast<const char16_t *>(record->FileName), record->FileNameLength / 2);
      entry.identity = {volume, static_cast<uint64_t>(record->FileId.QuadPart)};
      // For a link the listed id is the link's own, while ReadFileIdentity follows links, so the
      // two can differ.
      entry.link = (record->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
      entries.push_back(std::move(entry));
      if (record->NextEntryOffset == 0) break;
      at += record->NextEntryOffset;
    }
  }
  CloseHandle(h);
  if (!ok) entries.clear();
  return ok;
}

}  // namespace sorane
