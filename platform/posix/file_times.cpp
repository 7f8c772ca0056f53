/*
 * Reads a regular file's modification time in nanoseconds since the epoch, taking type and time
 * from one open descriptor so that both describe the same file.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/path.h"
#include "platform/system_error.h"

namespace sorane {

bool ReadLastWriteTime(const char16_t *path, int64_t &stamp) {
  if (!path || !path[0]) return false;
  std::string native = NativePath(path);
  if (native.empty()) return false;
  // Non-blocking, so that a pipe that sits where the score should be cannot stall us.
  int fd = ::open(native.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    RecordSystemError();
    return false;
  }
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  // Kept now, since close may change errno.
  const int error = errno;
  ::close(fd);
  if (!known || !S_ISREG(st.st_mode)) {
    RecordSystemError(!known ? error : S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    return false;
  }
  // 2 s and 5 ns give 2000000005.
  stamp = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

}  // namespace sorane
