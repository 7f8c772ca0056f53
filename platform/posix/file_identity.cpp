#include "platform/file_identity.h"

#include <sys/stat.h>

#include <string>

#include "platform/path.h"

namespace sorane {

bool ReadFileIdentity(const char16_t *path, FileIdentity &identity) {
  if (!path || !path[0]) return false;
  const std::string native = NativePath(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) return false;
  identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

}  // namespace sorane
