/*
 * Translates between the portable SystemErrorKind and Windows error codes, in both directions. The
 * two overloads of RecordSystemError here pick a code and hand it to the int32_t one.
 */
#include "platform/system_error.h"

#include "platform/win32/windows_api.h"

namespace sorane {

// Call it straight after the failing call: another system call on this thread may replace the last
// error.
void RecordSystemError() { RecordSystemError(static_cast<int32_t>(GetLastError())); }

// Each kind becomes one representative code that SystemErrorKindOf maps back to the same kind.
// kOther keeps ERROR_GEN_FAILURE, which lands in its default case.
void RecordSystemError(SystemErrorKind kind) {
  DWORD code = ERROR_GEN_FAILURE;
  switch (kind) {
    case SystemErrorKind::kNone: code = ERROR_SUCCESS; break;
    case SystemErrorKind::kNotFound: code = ERROR_FILE_NOT_FOUND; break;
    case SystemErrorKind::kAccessDenied: code = ERROR_ACCESS_DENIED; break;
    case SystemErrorKind::kIsFolder: code = ERROR_DIRECTORY; break;
    case SystemErrorKind::kNoSpace: code = ERROR_DISK_FULL; break;
    case SystemErrorKind::kOther: break;
  }
  RecordSystemError(static_cast<int32_t>(code));
}

SystemErrorKind SystemErrorKindOf(int32_t code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS: return SystemErrorKind::kNone;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME: return SystemErrorKind::kNotFound;
    // A file that another program holds open without sharing refuses us as surely as
    // its permissions would.
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT: return SystemErrorKind::kAccessDenied;
    case ERROR_DIRECTORY: return SystemErrorKind::kIsFolder;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return SystemErrorKind::kNoSpace;
    default: return SystemErrorKind::kOther;
  }
}

}  // namespace sorane
