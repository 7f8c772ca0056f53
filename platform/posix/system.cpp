#include "platform/system.h"

#include <unistd.h>

#include <thread>

namespace sorane {

int32_t ProcessorCount() {
  unsigned n = std::thread::hardware_concurrency();  // 0 when unknown
  if (n < 1) return 1;
  if (n > 0x7fffffffu) return 0x7fffffff;
  return static_cast<int32_t>(n);
}

uint32_t ProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace sorane
