// Last-write times of files, for noticing that a file was saved again.
#pragma once
#include <cstdint>

namespace sorane {

// Opens an existing regular file without hindering other programs and reads its
// last-write time as a 64-bit stamp (here: nanoseconds since 1970). Stamps of one system
// compare in time order: a later write gives a larger stamp. False, and `stamp` untouched, when the path is empty, names
// no regular file or cannot be opened. Never blocks on a pipe or device.
bool ReadLastWriteTime(const char16_t *path, int64_t &stamp);

}  // namespace sorane
