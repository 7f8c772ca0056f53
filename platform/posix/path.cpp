/*
 * Carries out file operations on the engine's UTF-16 paths with POSIX calls. Whatever touches the
 * file system by name first passes its path through NativePath, which gives UTF-8 with forward
 * slashes; PathFromNative leads back. A failed system call is recorded at once, before another
 * call can change errno, while the plain queries PathExists and IsDirectory just answer false.
 */
#include "platform/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/system_error.h"
#include "platform/text.h"

namespace sorane {

std::string NativePath(const char16_t *path) {
  std::string s = U16ToUtf8(path);
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

std::u16string PathFromNative(const std::string &native) { return Utf8ToU16(native); }

// Only an empty path is refused; the length and the given room are reported side by side without
// being compared.
PathCheck CheckPathPolicy(const char16_t *path, size_t room) {
  PathCheck check;
  check.units = U16Length(path);
  check.room = room;
  if (check.units == 0) check.refusal = PathRefusal::kEmpty;
  return check;
}

std::FILE *OpenFile(const char16_t *path, const char *mode) {
  if (!path || !mode) {
    RecordSystemError(EINVAL);
    return nullptr;
  }
  std::string native = NativePath(path);
  if (native.empty()) {
    RecordSystemError(ENOENT);
    return nullptr;
  }
  std::FILE *file = std::fopen(native.c_str(), mode);
  if (!file) {
    RecordSystemError();
    return nullptr;
  }
  // A folder opens for reading here, only to fail at the first read; Windows refuses it
  // at the open, and so does this, with the reason a reader can name.
  struct stat st;
  if (mode[0] == 'r' && ::fstat(::fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    RecordSystemError(EISDIR);
    return nullptr;
  }
  return file;
}

bool FlushFileToDisk(std::FILE *file) {
  if (!file) return false;
  // The order matters: fsync knows nothing of bytes still in the stdio buffer, so fflush must hand
  // them to the kernel first.
  if (std::fflush(file) != 0 || ::fsync(::fileno(file)) != 0) {
    RecordSystemError();
    return false;
  }
  return true;
}

// Does not wait for the disk, so true means only that the kernel has the data; FlushFileToDisk is
// what confirms it.
bool StartFlushToDisk(std::FILE *file) {
  if (!file) return false;
  if (std::fflush(file) != 0) {
    RecordSystemError();
    return false;
  }
#ifdef __linux__
  ::sync_file_range(::fileno(file), 0, 0, SYNC_FILE_RANGE_WRITE);  // advisory: the final flush tells
#endif
  return true;
}

bool PathExists(const char16_t *path) {
  if (!path) return false;
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

std::u16string ResolvedPath(const char16_t *path) {
  if (!path || !path[0]) return {};
  // Given a null buffer, realpath allocates the result, which is freed below. It fails for a path
  // that does not exist.
  char *resolved = ::realpath(NativePath(path).c_str(), nullptr);
  if (!resolved) {
    RecordSystemError();
    return {};
  }
  std::u16string out = PathFromNative(resolved);
  std::free(resolved);
  return out;
}

bool IsDirectory(const char16_t *path) {
  if (!path) return false;
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolders(const char16_t *path) {
  if (!path) return false;
  std::string native = NativePath(path);
  if (native.empty()) {
    RecordSystemError(ENOENT);
    return false;
  }
  // Each folder from the top down; one that exists already (or was made by another
  // process a moment ago) is no failure.
  for (size_t at = native.find('/', 1);; at = native.find('/', at + 1)) {
    // For "/a/b" the parts are "/a" and then "/a/b": the search starts at 1 to pass over the root
    // slash, and at the end npos takes the whole path.
    std::string part = native.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      RecordSystemError();
      return false;
    }
    if (at == std::string::npos) break;
  }
  // mkdir reports EEXIST for a plain file too, so only this check tells that the path really is a
  // folder.
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    RecordSystemError();
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    RecordSystemError(EEXIST);  // a file stands where the folder should be
    return false;
  }
  return true;
}

bool RemoveFile(const char16_t *path) {
  if (!path) return false;
  std::string native = NativePath(path);
  if (::unlink(native.c_str()) == 0) return true;
  const int error = errno;
  struct stat st;
  // A file that is already gone counts as removed. lstat, unlike stat, still sees a link whose
  // target is missing; it may change errno, hence the copy above.
  if (::lstat(native.c_str(), &st) != 0) return true;
  RecordSystemError(error);
  return false;
}

bool RenameFile(const char16_t *from, const char16_t *to) {
  if (!from || !to) return false;
  // An existing file at `to` is replaced.
  if (std::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0) return true;
  RecordSystemError();
  return false;
}

}  // namespace sorane
