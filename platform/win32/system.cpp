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
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(id));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;  // another user's: running
  DWORD code = 0;
  const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

}  // namespace sorane
