#include "platform/directory.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/path.h"
#include "platform/system_error.h"
#include "platform/text.h"

namespace sorane {

namespace {

EntryKind KindOfNative(const std::string &native) {
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) {
    // A dangling link is still a listed name; opening it fails like any missing file.
    return (::lstat(native.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ? EntryKind::kFile : EntryKind::kOther;
  }
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

}  // namespace

bool ListDirectory(const char16_t *dir, std::vector<DirectoryEntry> &out) {
  out.clear();
  if (!dir || !dir[0]) return false;
  std::string native = NativePath(dir);
  DIR *d = ::opendir(native.c_str());
  if (!d) {
    RecordSystemError();
    return false;
  }
  if (native.back() != '/') native.push_back('/');
  while (struct dirent *e = ::readdir(d)) {
    const char *name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    size_t length = std::strlen(name);
    std::u16string wide = Utf8ToU16(name, length);
    // A name the engine could not spell again (not UTF-8, or holding a "\" that the
    // engine reads as a separator) could never be opened by it.
    if (U16ToUtf8(wide) != name || std::memchr(name, '\\', length)) continue;
    // The listing's own type saves a stat per entry (a voice folder holds thousands of
    // WAV files); links, and file systems that do not tell, are looked up.
    EntryKind kind;
    switch (e->d_type) {
      case DT_REG: kind = EntryKind::kFile; break;
      case DT_DIR: kind = EntryKind::kDirectory; break;
      case DT_FIFO:
      case DT_SOCK:
      case DT_CHR:
      case DT_BLK: kind = EntryKind::kOther; break;
      default: kind = KindOfNative(native + name); break;
    }
    out.push_back(DirectoryEntry{std::move(wide), kind});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirectoryEntry &a, const DirectoryEntry &b) { return a.name < b.name; });
  return true;
}

EntryKind KindOfPath(const char16_t *path) {
  if (!path || !path[0]) return EntryKind::kOther;
  return KindOfNative(NativePath(path));
}

bool IsRegularFile(const char16_t *path) { return KindOfPath(path) == EntryKind::kFile && PathExists(path); }

bool CheckRegularFile(const char16_t *path) {
  if (!path || !path[0]) {
    RecordSystemError(ENOENT);
    return false;
  }
  struct stat st;
  if (::stat(NativePath(path).c_str(), &st) != 0) {
    RecordSystemError();
    return false;
  }
  if (S_ISDIR(st.st_mode)) RecordSystemError(EISDIR);
  return S_ISREG(st.st_mode);
}

}  // namespace sorane
