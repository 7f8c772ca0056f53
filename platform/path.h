// Paths: UTF-16 in the engine's records; the system's own form only inside platform/.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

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

// Why a path is refused as a file's name before the system is asked about it. Windows
// reads some names as something other than a file: the \\?\, \\.\ and \??\ forms reach
// past the checks that ordinary paths get, "name:stream" names a hidden data stream of
// a file, device names (NUL, CON, COM1, also "nul.txt" or "NUL ") are devices in every
// folder, and programs that do not opt into longer paths take at most 259 units, the
// current folder counted. Other systems refuse only the empty path.
enum class PathRefusal : uint8_t { kNone, kEmpty, kRawForm, kDataStream, kDevice, kTooLong };

struct PathCheck {
  PathRefusal refusal = PathRefusal::kNone;
  size_t units = 0;                // the length the system counts: the full path's when longer
  bool withCurrentFolder = false;  // units counts the current folder in front
  size_t room = 0;                 // the units asked for after the path
  std::u16string device;           // kDevice: the device the name stands for ("NUL")
  bool ok() const { return refusal == PathRefusal::kNone; }
};

// The longest path, in units, that Windows programs take.
constexpr size_t kMaxWindowsPathUnits = 259;

// Windows' rules applied to the text of `path`, leaving room for `room` more units
// after it (a temporary name beside the file, a file in the folder). `fullUnits` is the
// length of the full path the system makes of it, 0 when not known.
PathCheck CheckWindowsPathRules(std::u16string_view path, size_t fullUnits, size_t room);
// This system's rules: Windows' on Windows, with the current folder counted.
PathCheck CheckPathPolicy(const char16_t *path, size_t room = 0);
// The reason of a refusal, for messages ("its path is 262 characters long; ..."); empty
// for none.
std::string PathPolicyText(const PathCheck &check);

// fopen on a UTF-16 path; mode as for fopen ("rb", "wb", "ab", with "+"; "wbx" creates
// the file only when it does not exist yet). Null on failure; on Windows also for a
// name that is no file on a disk (a device such as NUL, a pipe) and for every path that
// CheckPathPolicy refuses.
std::FILE *OpenFile(const char16_t *path, const char *mode);

// Pushes what was written to an open file through to the disk, so that a rename that
// follows cannot publish a file whose data a power cut would lose. True on success.
bool FlushFileToDisk(std::FILE *file);
// Hands what was written to an open file to the system and, where it can, starts its way
// to the disk without waiting for it, so that the FlushFileToDisk at the end has less to
// wait for. False (the reason recorded) when the hand-over failed (a full disk).
bool StartFlushToDisk(std::FILE *file);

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
