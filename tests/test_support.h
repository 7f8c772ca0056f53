// Small helpers shared by the test programs: a temporary folder that removes itself,
// whole-file reads and writes, damaged copies of a file and a pitch estimate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "include/sorlib.h"

#if defined(_WIN32)
#include <stdlib.h>
// The POSIX environment calls the tests use, over the C runtime's own environment (the
// one getenv reads).
inline int setenv(const char *name, const char *value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value);
}
inline int unsetenv(const char *name) { return _putenv_s(name, ""); }
#endif

namespace testsupport {

// UTF-16 text as the library's character type, which is wchar_t on Windows and
// char16_t elsewhere: both are UTF-16 code units.
inline const SorLibChar *Lib(const char16_t *text) { return reinterpret_cast<const SorLibChar *>(text); }
inline SorLibChar *Lib(char16_t *text) { return reinterpret_cast<SorLibChar *>(text); }
inline const char16_t *U16(const SorLibChar *text) { return reinterpret_cast<const char16_t *>(text); }

// A fresh folder under the system's temporary folder, removed with all it holds.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file-system path of a UTF-8 path text (on Windows a narrow path would be read in
// the ANSI code page).
std::filesystem::path NativePath(const std::string &utf8);

void WriteBytes(const std::string &path, const std::string &bytes);
std::string ReadBytes(const std::string &path);
void MakeDirs(const std::string &path);
bool FileExists(const std::string &path);

// `original` after 1 to 12 random edits: a byte replaced by one of `nasty`, up to 40
// bytes cut, up to 5000 copies of one of `nasty` put in, or up to `maxRepeat` bytes of
// the text put in again elsewhere. The same generator state gives the same copy.
std::string DamagedCopy(const std::string &original, std::mt19937 &random, const char *nasty, size_t nastyCount,
                        size_t maxRepeat);

// The F0 of x[0..n) at 44,100 Hz, by normalised autocorrelation between 70 and 1000 Hz.
double EstimateF0(const double *x, int32_t n);

// A path written with "/" as this system spells it: the engine gives Windows paths back
// with "\\", as Windows programs expect.
inline std::string Sys(std::string path) {
#if defined(_WIN32)
  for (char &c : path)
    if (c == '/') c = '\\';
#endif
  return path;
}

// Runs a program with these arguments (no shell between), its output thrown away, and
// gives its exit status; -1 when it could not be run or did not exit normally.
int RunProgram(const std::vector<std::string> &arguments);

// What a program wrote and how it ended.
struct ProgramRun {
  int status = -1;       // as RunProgram gives it
  std::string out, err;  // the bytes it wrote to its standard output and error
};

// Runs a program as RunProgram does, with its standard output and error going to files
// (as a user's "> log 2> errors" sends them) whose bytes it gives back; in the folder
// `workingFolder` when one is given, else in this program's.
ProgramRun RunProgramCapturing(const std::vector<std::string> &arguments, const std::string &workingFolder = "");

// How a program on a terminal is stopped from outside.
enum class Interruption {
  kCtrlC,          // SIGINT on POSIX; on Windows CTRL_C_EVENT
  kTerminalClosed  // SIGHUP on POSIX; on Windows CTRL_CLOSE_EVENT, the console window closed
};

// Runs a program as RunProgram does and, once `ready` turns true (asked every 10 ms for
// at most `patienceSeconds`), interrupts it as its terminal would: on POSIX by the
// signal, on Windows the way the console delivers its events, a thread of the program
// at the system's control routine. Gives its exit status; -1 when it did not start or
// `ready` never turned true (it is then ended).
int RunProgramInterrupted(const std::vector<std::string> &arguments, const std::function<bool()> &ready,
                          double patienceSeconds, Interruption how = Interruption::kCtrlC);

#if !defined(_WIN32)
// Runs `body` where file permissions hold: here, or, for root (whom they do not stop),
// in a child process that has become the user "nobody" and sends the body's answer
// back. The body returns what it found as text and uses no assertions (a child's would
// never be seen); "<child failed>" when the child could not run it.
std::string AsUnprivileged(const std::function<std::string()> &body);
// Lets every user pass through `path` and the folders in it and read its files, so that
// the unprivileged child reaches what the test made.
void OpenToEveryone(const std::string &path);
#endif

// Copies a folder with all it holds.
void CopyTree(const std::string &from, const std::string &to);

// The names a shared object or DLL exports; empty when they cannot be read.
std::set<std::string> ExportedSymbols(const std::string &library);

// The plug-in's folder on Windows is the user's own (the shell names it, the same for
// every process), so tests take it over only when it is absent or theirs from an earlier
// run, told by a mark beside it: a user's settings and log are never replaced. Claim
// empties and makes the folder, or gives false with the reason; Release removes it.
bool ClaimUserFolder(const std::string &folder, std::string *why);
void ReleaseUserFolder(const std::string &folder);

}  // namespace testsupport
