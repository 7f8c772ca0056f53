// Paths: UTF-16 in the engine's records; the system's own form only inside platform/.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

namespace sorane {

// A UTF-16 path as UTF-8 with this system's separator, and back. Both "\" (as written
// by Windows-made scores and settings) and "/" are read as separators. On Linux this
// is the form the system takes; on Windows the system takes UTF-16 and this form is
// for messages and for programs that hold paths as UTF-8.
std::string NativePath(const char16_t *path);
std::u16string PathFromNative(const std::string &native);

// The engine's separator inside UTF-16 paths on this system: the one that paths the
// engine puts together, and hands back through its getters, are written with.
#ifdef _WIN32
constexpr char16_t kPathSeparator = u'\\';
#else
constexpr char16_t kPathSeparator = u'/';
#endif
inline bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// fopen on a UTF-16 path; mode as for fopen ("rb", "wb", "ab", with "+"; "wbx" creates
// the file only when it does not exist yet). Null on failure; on Windows also for a
// name that is no file on a disk (a device such as NUL, a pipe) and for a path of 260
// units or more.
std::FILE *OpenFile(const char16_t *path, const char *mode);

// Pushes what was written to an open file through to the disk, so that a rename that
// follows cannot publish a file whose data a power cut would lose. True on success.
bool FlushFileToDisk(std::FILE *file);

bool PathExists(const char16_t *path);
// The absolute form of an existing file or folder with every symbolic link (and, on
// Windows, junction) followed and "." and ".." resolved, with this system's separators;
// empty when it does not exist or cannot be resolved.
std::u16string ResolvedPath(const char16_t *path);
bool IsDirectory(const char16_t *path);
// Makes the folder and any missing folders above it. True when it exists afterwards.
bool CreateFolders(const char16_t *path);
// Removes a file; true when it is gone afterwards.
bool RemoveFile(const char16_t *path);
// Atomically replaces `to` by `from` (same folder). True on success.
bool RenameFile(const char16_t *from, const char16_t *to);

}  // namespace sorane
