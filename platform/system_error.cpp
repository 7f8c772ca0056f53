/*
 * Keeps the latest recorded failure in a thread-local slot, so threads need no lock; it stays
 * until overwritten or cleared.
 */
#include "platform/system_error.h"

namespace sorane {

namespace {

thread_local SystemError t_lastError;

}  // namespace

SystemError LastSystemError() { return t_lastError; }

void ClearLastSystemError() { t_lastError = SystemError{}; }

void RecordSystemError(int32_t code) { t_lastError = SystemError{SystemErrorKindOf(code), code}; }

void RecordSystemError(const SystemError &error) { t_lastError = error; }

}  // namespace sorane
