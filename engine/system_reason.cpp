// The system's reason for a failed call, read after the call as errno is.
#include <cstdint>

#include "include/sorlib.h"
#include "platform/system_error.h"

namespace {

// Reports why the system refused the last call, as a public reason number and as words for it.
// SorLibGetSystemReason takes the stored error and translates its kind here;
// SorLibGetSystemReasonText words the number. Ask right after the failed call, since loading
// functions clear the stored error when they start.
int32_t ReasonOf(sorane::SystemErrorKind kind) {
  switch (kind) {
    case sorane::SystemErrorKind::kNone: return SORLIB_REASON_NONE;
    case sorane::SystemErrorKind::kNotFound: return SORLIB_REASON_NOT_FOUND;
    case sorane::SystemErrorKind::kAccessDenied: return SORLIB_REASON_ACCESS_DENIED;
    case sorane::SystemErrorKind::kIsFolder: return SORLIB_REASON_IS_FOLDER;
    case sorane::SystemErrorKind::kNoSpace: return SORLIB_REASON_NO_SPACE;
    case sorane::SystemErrorKind::kOther: break;
  }
  return SORLIB_REASON_OTHER;
}

}  // namespace

extern "C" {

SORLIB_API int32_t SorLibGetSystemReason(int32_t *systemCode) {
  // One copy serves both answers, so the code and the reason belong to the same failure.
  const sorane::SystemError error = sorane::LastSystemError();
  // The raw code is optional; null asks for the reason alone.
  if (systemCode) *systemCode = error.code;
  return ReasonOf(error.kind);
}

SORLIB_API const char *SorLibGetSystemReasonText(int32_t reason) {
  switch (reason) {
    case SORLIB_REASON_NONE: return "no reason given by the system";
    case SORLIB_REASON_NOT_FOUND: return "not found";
    case SORLIB_REASON_ACCESS_DENIED: return "permission denied";
    case SORLIB_REASON_IS_FOLDER: return "a folder, not a file";
    case SORLIB_REASON_NO_SPACE: return "no space left on the disk";
    case SORLIB_REASON_OTHER: return "refused by the system";
    default: return "the library returned a reason it does not define";
  }
}

}  // extern "C"
