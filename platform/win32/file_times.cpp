#include "platform/file_times.h"

#include <string>

#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/win32/windows_api.h"

namespace sorane {

bool ReadLastWriteTime(const char16_t *path, int64_t &stamp) {
  std::wstring wide;
  if (!WideOperationPath(path, wide)) return false;
  // Only the attributes are read, with every kind of sharing allowed: a program saving
  // the score at this moment is never refused because we look at it, and a score that
  // program holds open without sharing still tells its time.
  HANDLE h = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RecordOpenFailure(wide);
    return false;
  }
  FILETIME written;
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  const bool ok = disk && GetFileTime(h, nullptr, nullptr, &written);
  const DWORD error = disk ? GetLastError() : ERROR_INVALID_NAME;
  CloseHandle(h);
  if (!ok) {
    RecordSystemError(static_cast<int32_t>(error));
    return false;
  }
  // 100 ns units since 1601, made nanoseconds since 1970 like the stamps elsewhere.
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime);
  stamp = (ticks - INT64_C(116444736000000000)) * 100;
  return true;
}

}  // namespace sorane
