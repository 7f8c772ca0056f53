// Which file a path names, as the file system tells files apart: two paths name the
// same file exactly when their identities are equal, whatever links, case or spelling
// lead to it.
#pragma once
#include <cstdint>

namespace sorane {

struct FileIdentity {
  uint64_t volume;  // st_dev; the volume serial number on Windows
  uint64_t file;    // st_ino; the file index on Windows
  bool operator==(const FileIdentity &other) const { return volume == other.volume && file == other.file; }
  bool operator<(const FileIdentity &other) const {
    return volume != other.volume ? volume < other.volume : file < other.file;
  }
};

// The identity of the file or folder at `path` (links followed); false when there is
// none or it cannot be asked.
bool ReadFileIdentity(const char16_t *path, FileIdentity &identity);

}  // namespace sorane
