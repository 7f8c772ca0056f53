// What the command needs of the operating system, behind one small interface so that
// main.cpp and the time-code writer read the same on every system: paths from UTF-8
// text, the terminal test, Ctrl-C, and a file that appears under its name only whole.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// printf-style checking of the C99 formats (%zu, %llu), which MinGW's stdio provides.
#if defined(__MINGW32__)
#define CLI_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define CLI_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace cli {

// The program, with its arguments as UTF-8 text. Each system's entry point calls it.
int Main(int argc, char **argv);

// The path a UTF-8 text names (on Windows a narrow path would be read in the ANSI code
// page), and back.
std::filesystem::path PathOf(const std::string &utf8);
std::string Utf8Of(const std::filesystem::path &path);

// fopen of a UTF-8 path; errno says why on failure.
std::FILE *OpenFile(const std::string &utf8, const char *mode);

// Empty when files can be made in `folder`, else the system's reason.
std::string FolderWriteProblem(const std::filesystem::path &folder);

// True when `stream` shows on a terminal (on Windows, a console) rather than going to a
// file or a pipe.
bool IsTerminal(std::FILE *stream);

// Writes UTF-8 text to stdout or stderr. A Windows console is given it as UTF-16, so that
// every name reads right whatever the console's code page, and the code page is left
// alone; a file or a pipe gets the UTF-8 bytes, as on every other system.
void Write(std::FILE *stream, const std::string &utf8);
void Print(std::FILE *stream, const char *format, ...) CLI_PRINTF_FORMAT(2, 3);
void PrintV(std::FILE *stream, const char *format, va_list args);

// Why this system cannot take the UTF-8 text `utf8` as a path that still has room for
// `room` more units after it (a temporary name beside the file, a file in the folder);
// empty when it can. On Windows this is the platform layer's path policy, the one the
// library applies to every file it opens: paths of 260 units or more, the \\?\ and
// \\.\ forms, device names (NUL, CON, COM1) and data streams ("name:stream") are
// refused. Other systems take every path.
std::string PathProblem(const std::string &utf8, size_t room);

// Why an existing file at `path` could not be replaced by a new one of the same name
// (on Windows: it is read-only, or another program holds it open without letting it
// be replaced); empty when it can, or when there is none.
std::string ReplaceProblem(const std::string &path);

// Set by Ctrl-C while an InterruptCatcher lives.
extern std::atomic<bool> gInterrupted;

// While it lives, Ctrl-C only sets gInterrupted, so that the work in hand can end
// cleanly; the handling that was there before comes back with its end.
class InterruptCatcher {
 public:
  InterruptCatcher();
  ~InterruptCatcher();
  InterruptCatcher(const InterruptCatcher &) = delete;
  InterruptCatcher &operator=(const InterruptCatcher &) = delete;

 private:
  struct Saved;
  Saved *saved_;
};

// A new file beside `path` that only this process has, which takes the name `path` once
// it is complete and on the disk, replacing what was there; dropped (removed) otherwise.
class FileBeside {
 public:
  FileBeside() = default;
  ~FileBeside() { Drop(); }
  FileBeside(const FileBeside &) = delete;
  FileBeside &operator=(const FileBeside &) = delete;

  bool Create(const std::string &path, std::string &error);
  bool Write(const void *data, size_t size, std::string &error);
  // Flushes to the disk, closes and renames. On failure the file is dropped.
  bool Commit(std::string &error);
  void Drop();

 private:
  // Makes `path` only if no file has the name: 1 made, 0 the name is taken, -1 failed.
  int CreateNew(const std::string &path, std::string &error);

  std::string path_, tempPath_;
  intptr_t handle_ = -1;  // a file descriptor, or a Windows HANDLE
};

// The decimal process id, for temporary names.
std::string ProcessIdText();

}  // namespace cli
