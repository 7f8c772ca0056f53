#include "platform/path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

namespace sorane {

std::string NativePath(const char16_t *path) {
  std::string s = U16ToUtf8(path);
  for (char &c : s)
    if (c == '\\') c = '/';
  return s;
}

std::u16string PathFromNative(const std::string &native) { return Utf8ToU16(native); }

PathCheck CheckPathPolicy(const char16_t *path, size_t room) {
  PathCheck check;
  check.units = U16Length(path);
  check.room = room;
  if (check.units == 0) check.refusal = PathRefusal::kEmpty;
  return check;
}

std::FILE *OpenFile(const char16_t *path, const char *mode) {
  if (!path || !mode) return nullptr;
  std::string native = NativePath(path);
  if (native.empty()) return nullptr;
  return std::fopen(native.c_str(), mode);
}

bool FlushFileToDisk(std::FILE *file) {
  if (!file || std::fflush(file) != 0) return false;
  return ::fsync(::fileno(file)) == 0;
}

bool PathExists(const char16_t *path) {
  if (!path) return false;
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

std::u16string ResolvedPath(const char16_t *path) {
  if (!path || !path[0]) return {};
  char *resolved = ::realpath(NativePath(path).c_str(), nullptr);
  if (!resolved) return {};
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
  if (native.empty()) return false;
  // Each folder from the top down; one that exists already (or was made by another
  // process a moment ago) is no failure.
  for (size_t at = native.find('/', 1);; at = native.find('/', at + 1)) {
    std::string part = native.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const char16_t *path) {
  if (!path) return false;
  std::string native = NativePath(path);
  if (::unlink(native.c_str()) == 0) return true;
  struct stat st;
  return ::lstat(native.c_str(), &st) != 0;
}

bool RenameFile(const char16_t *from, const char16_t *to) {
  if (!from || !to) return false;
  return std::rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0;
}

}  // namespace sorane
