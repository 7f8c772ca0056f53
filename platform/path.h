// Paths: UTF-16 in the engine's records, native (UTF-8 with "/") only here.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace sorane {

// The native form of a UTF-16 path. A "\" (as written by Windows-made scores and
// settings) is read as a separator.
std::string NativePath(const char16_t *path);
std::u16string PathFromNative(const std::string &native);

// The engine's separator inside UTF-16 paths on this system.
constexpr char16_t kPathSeparator = u'/';
inline bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// fopen on a UTF-16 path; mode as for fopen ("rb", "wb", ...). Null on failure.
std::FILE *OpenFile(const char16_t *path, const char *mode);

// Pushes what was written to an open file through to the disk, so that a rename that
// follows cannot publish a file whose data a power cut would lose. True on success.
bool FlushFileToDisk(std::FILE *file);

bool PathExists(const char16_t *path);
bool IsDirectory(const char16_t *path);
// Removes a file; true when it is gone afterwards.
bool RemoveFile(const char16_t *path);
// Atomically replaces `to` by `from` (same folder). True on success.
bool RenameFile(const char16_t *from, const char16_t *to);

}  // namespace sorane
