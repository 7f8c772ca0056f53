#include "platform/system.h"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <thread>

namespace sorane {

int32_t ProcessorCount() {
#if defined(__linux__)
  // The processors this thread may run on: under taskset, a container's cpuset or a
  // CI runner's share, fewer than the machine has, and more workers would only queue.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  if (::sched_getaffinity(0, sizeof(usable), &usable) == 0) {
    const int n = CPU_COUNT(&usable);
    if (n >= 1) return n;
  }
#endif
  unsigned n = std::thread::hardware_concurrency();  // 0 when unknown
  if (n < 1) return 1;
  if (n > 0x7fffffffu) return 0x7fffffff;
  return static_cast<int32_t>(n);
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

bool ProcessIsRunning(uint32_t id) {
  if (id == 0 || id > 0x7fffffffu) return false;
  // No signal is sent; EPERM means it runs under another user.
  return ::kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH;
}

}  // namespace sorane
