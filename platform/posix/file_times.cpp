#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/path.h"

namespace sorane {

bool ReadLastWriteTime(const char16_t *path, int64_t &stamp) {
  if (!path || !path[0]) return false;
  std::string native = NativePath(path);
  if (native.empty()) return false;
  // Non-blocking, so that a pipe that sits where the score should be cannot stall us.
  int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!ok) return false;
  stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

}  // namespace sorane
