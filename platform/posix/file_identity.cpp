/*
 * Identifies a file by the device and inode numbers that stat reports, so two names or links that
 * lead to one file compare equal.
 */
#include "platform/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/path.h"
#include "platform/system_error.h"

namespace sorane {

bool ReadFileIdentity(const char16_t *path, FileIdentity &identity) {
  if (!path || !path[0]) return false;
  const std::string native = NativePath(path);
  struct stat st;
  if (native.empty() || ::stat(native.c_str(), &st) != 0) {
    // stat is not called for an empty path, so errno would say nothing about it.
    RecordSystemError(native.empty() ? ENOENT : errno);
    return false;
  }
  identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  return true;
}

// A stat per file costs next to nothing here.
bool ReadFolderIdentities(const char16_t *, std::vector<FolderEntryIdentity> &entries) {
  entries.clear();
  return false;
}

}  // namespace sorane
