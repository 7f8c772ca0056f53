#include "platform/file_identity.h"

#include <string>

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

}  // namespace sorane
