/*
 * Translates between errno codes and the engine's error kinds. Several codes share a kind, so a
 * round trip may change the code: ENOTDIR becomes kNotFound, which is recorded as ENOENT.
 */
#include "platform/system_error.h"

#include <cerrno>

namespace sorane {

// Must directly follow the failed call, before anything else sets errno.
void RecordSystemError() { RecordSystemError(errno); }

void RecordSystemError(SystemErrorKind kind) {
  switch (kind) {
    case SystemErrorKind::kNone: return RecordSystemError(0);
    case SystemErrorKind::kNotFound: return RecordSystemError(ENOENT);
    case SystemErrorKind::kAccessDenied: return RecordSystemError(EACCES);
    case SystemErrorKind::kIsFolder: return RecordSystemError(EISDIR);
    case SystemErrorKind::kNoSpace: return RecordSystemError(ENOSPC);
    case SystemErrorKind::kOther: break;
  }
  // EIO is not listed in SystemErrorKindOf, so it reads back as kOther.
  RecordSystemError(EIO);
}

SystemErrorKind SystemErrorKindOf(int32_t code) {
  switch (code) {
    case 0: return SystemErrorKind::kNone;
    case ENOENT:
    case ENOTDIR: return SystemErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return SystemErrorKind::kAccessDenied;
    case EISDIR: return SystemErrorKind::kIsFolder;
    case ENOSPC:
    case EDQUOT: return SystemErrorKind::kNoSpace;
    default: return SystemErrorKind::kOther;
  }
}

}  // namespace sorane
