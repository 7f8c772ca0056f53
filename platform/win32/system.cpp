#include "platform/system.h"

#include "platform/win32/windows_api.h"

namespace sorane {

int32_t ProcessorCount() {
  // Every processor group counts: GetSystemInfo sees only this thread's group of at
  // most 64 processors.
  DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n < 1) return 1;
  if (n > 0x7fffffffu) return 0x7fffffff;
  return static_cast<int32_t>(n);
}

uint32_t ProcessId() { return static_cast<uint32_t>(GetCurrentProcessId()); }

bool ProcessIsRunning(uint32_t id) {
  if (id == 0) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  // No such id at all is the one answer that says "not running"; a refusal (another
  // user's process) or any other failure cannot tell.
  if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
  // A process handle is signalled once the process has ended (its exit code could be
  // anything, 259 included, so it is not asked).
  const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return !ended;
}

}  // namespace sorane
