/*
 * Gives test programs their contact with the system: temporary folders, whole files, child
 * processes, library exports and user rights, plus a seeded file damager and a pitch estimate.
 * Path texts are UTF-8 and pass through NativePath on their way to the file system. The process
 * helpers exist twice, over the Win32 calls and over the shell and posix_spawn, and both report a
 * failed start or wait as -1. Capturing sends a program's output into a TempDir and reads it back
 * once the program has ended. ClaimUserFolder and ReleaseUserFolder share one mark file, which
 * tells the tests' own folder from a user's.
 */
#include "test_support.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// Handed to posix_spawn, so that the child runs with this program's environment, earlier setenv
// calls included.
extern char **environ;
#endif

namespace testsupport {

#if defined(_WIN32)
TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  // When the buffer is too small the call returns the size it needs, so a result above MAX_PATH
  // means that base holds no path.
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
  // A name already taken leads to the next attempt number; another error would come back each
  // time, so it ends the loop.
  for (unsigned attempt = 0; attempt < 1000; ++attempt) {
    const std::wstring name = std::wstring(base) + L"sorane-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(GetTickCount64() % 100000) + L"-" + std::to_wstring(attempt);
    if (CreateDirectoryW(name.c_str(), nullptr)) {
      // Forward slashes, so that tests join names with "/" on every system.
      std::u8string utf8 = std::filesystem::path(name).generic_u8string();
      path_.assign(utf8.begin(), utf8.end());
      return;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot make a temporary folder");
}
#else
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorane-test-XXXXXX").string();
  // mkdtemp writes the chosen letters over the six X in place, so it needs a writable,
  // null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor; what could
  // not be removed stays behind.
  std::filesystem::remove_all(NativePath(path_), ec);
}

std::filesystem::path NativePath(const std::string &utf8) {
  // The char8_t text tells the path constructor that the bytes are UTF-8, whatever the narrow
  // encoding of the system.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers opening and
  // writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened reads as an empty string, just like an empty file; callers that
// must tell them apart ask FileExists.
std::string ReadBytes(const std::string &path) {
  std::ifstream in(NativePath(path), std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeDirs(const std::string &path) { std::filesystem::create_directories(NativePath(path)); }

bool FileExists(const std::string &path) { return std::filesystem::exists(NativePath(path)); }

std::string DamagedCopy(const std::string &original, std::mt19937 &random, const char *nasty, size_t nastyCount,
                        size_t maxRepeat) {
  std::string bytes = original;
  int edits = 1 + static_cast<int>(random() % 12);
  // Cuts can empty the text, and the position below is a remainder by its size, so the loop ends
  // there.
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    size_t at = random() % bytes.size();
    switch (random() % 4) {
      case 0: bytes[at] = nasty[random() % nastyCount]; break;
      // erase stops at the end of the text, so a cut of 40 with 10 bytes left removes 10.
      case 1: bytes.erase(at, 1 + random() % 40); break;
      case 2: bytes.insert(at, std::string(1 + random() % 5000, nasty[random() % nastyCount])); break;
      // substr makes its own copy first, so the text can be put into itself; near the end the copy
      // is shorter than asked.
      default: bytes.insert(at, bytes.substr(random() % bytes.size(), 1 + random() % maxRepeat)); break;
    }
  }
  return bytes;
}

double EstimateF0(const double *x, int32_t n) {
  std::vector<double> r(800, 0.0);
  int32_t bestLag = 44;
  // Lags of 44 to 629 samples are periods at 44,100 Hz, from about 1002 Hz down to 70 Hz.
  for (int32_t lag = 44; lag < 630; ++lag) {
    double s = 0, e0 = 0, e1 = 0;
    for (int32_t i = 0; i + lag < n; ++i) {
      s += x[i] * x[i + lag];
      e0 += x[i] * x[i];
      e1 += x[i + lag] * x[i + lag];
    }
    // Dividing by the energy of both stretches keeps long lags, which have fewer products,
    // comparable with short ones. The tiny term makes silence read 0 instead of dividing by zero.
    r[lag] = s / std::sqrt(e0 * e1 + 1e-300);
    if (r[lag] > r[bestLag]) bestLag = lag;
  }
  // Prefer the shortest lag whose peak is nearly as high (no octave errors down).
  for (int32_t lag = 45; lag < bestLag; ++lag)
    if (r[lag] > 0.9 * r[bestLag] && r[lag] >= r[lag - 1] && r[lag] >= r[lag + 1]) {
      bestLag = lag;
      break;
    }
  // A parabola through the peak and its neighbours places it between lags.
  double a = r[bestLag - 1], b = r[bestLag], c = r[bestLag + 1];
  // With a = 0.8, b = 1.0 and c = 0.9 the shift is -0.1 / -0.6, about 0.17 of a lag towards the
  // higher neighbour: lag 100 becomes 100.17, or 440.3 Hz. The table is longer than the search
  // range, so the neighbour after lag 629 is still inside it.
  return 44100.0 / (bestLag + (a - c) / (2 * (a - 2 * b + c)));
}

void CopyTree(const std::string &from, const std::string &to) {
  // No overwrite option is given, so a file already present at the target makes the copy throw.
  std::filesystem::copy(NativePath(from), NativePath(to), std::filesystem::copy_options::recursive);
}

#if defined(_WIN32)
// Quoted for CommandLineToArgvW and the C runtime: backslashes are literal except
// before a quote, where each is doubled.
static std::wstring QuotedArgument(const std::wstring &arg) {
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are held back until the next character shows their meaning: one before a quote
    // becomes three and then the quote, while one before a letter stays one.
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  // The closing quote follows, so trailing backslashes are doubled too; otherwise the last one
  // would escape it and the argument would run on into the next.
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

namespace {

// Starts the program with its standard output and error on these handles (inheritable).
bool StartProgram(const std::vector<std::string> &arguments, HANDLE out, HANDLE err, PROCESS_INFORMATION &process,
                  const std::string &workingFolder = "") {
  std::wstring line;
  for (const std::string &a : arguments) line += (line.empty() ? L"" : L" ") + QuotedArgument(NativePath(a).wstring());
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  process = {};
  const std::wstring folder = NativePath(workingFolder).wstring();
  // No application name is passed, so the program is taken from the first quoted argument. The
  // command line must be writable, since CreateProcessW may change it, and TRUE lets the child
  // inherit the output handles.
  return CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        workingFolder.empty() ? nullptr : folder.c_str(), &startup, &process) != 0;
}

HANDLE InheritableFile(const wchar_t *path, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, disposition, 0, nullptr);
}

// Closes both handles of the process, so it is called once for each successful start, and the
// process must not be used afterwards.
int WaitForExit(PROCESS_INFORMATION &process) {
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
}

}  // namespace

int RunProgram(const std::vector<std::string> &arguments) {
  HANDLE nul = InheritableFile(L"NUL", OPEN_EXISTING);
  PROCESS_INFORMATION process;
  const bool started = StartProgram(arguments, nul, nul, process);
  // The child holds its own inherited copy of the handle, so this one can go as soon as the start
  // has been tried.
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  return started ? WaitForExit(process) : -1;
}

ProgramRun RunProgramCapturing(const std::vector<std::string> &arguments, const std::string &workingFolder) {
  TempDir dir;
  const std::wstring outPath = NativePath(dir.file("out")).wstring(), errPath = NativePath(dir.file("err")).wstring();
  HANDLE out = InheritableFile(outPath.c_str(), CREATE_ALWAYS), err = InheritableFile(errPath.c_str(), CREATE_ALWAYS);
  ProgramRun run;
  PROCESS_INFORMATION process;
  const bool started = out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE && StartProgram(arguments, out, err, process, workingFolder);
  // These handles do not share deletion, so they must be closed before the TempDir removes the
  // files on return.
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  if (!started) return run;
  run.status = WaitForExit(process);
  run.out = ReadBytes(dir.file("out"));
  run.err = ReadBytes(dir.file("err"));
  return run;
}

int RunProgramInterrupted(const std::vector<std::string> &arguments, const std::function<bool()> &ready,
                          double patienceSeconds, Interruption how) {
  HANDLE nul = InheritableFile(L"NUL", OPEN_EXISTING);
  PROCESS_INFORMATION process;
  const bool started = StartProgram(arguments, nul, nul, process);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return -1;
  bool isReady = false;
  for (int waited = 0; waited < patienceSeconds * 100 && !(isReady = ready()); ++waited) {
    // Waiting on the process doubles as the 10 ms pause, so a program that ends early stops the
    // polling at once. A patience of 2 seconds allows 200 rounds.
    if (WaitForSingleObject(process.hProcess, 10) == WAIT_OBJECT_0) break;
  }
  // The console runs a program's Ctrl-C handlers on a thread it starts there at this
  // routine; system libraries lie at the same address in every process.
  HMODULE base = GetModuleHandleW(L"kernelbase.dll");
  FARPROC routine = base ? GetProcAddress(base, "CtrlRoutine") : nullptr;
  if (!routine) routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  HANDLE thread = isReady && routine ? CreateRemoteThread(process.hProcess, nullptr, 0,
                                                          reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void *>(routine)),
                                                          reinterpret_cast<void *>(static_cast<uintptr_t>(
                                                              how == Interruption::kCtrlC ? CTRL_C_EVENT : CTRL_CLOSE_EVENT)),
                                                          0, nullptr)
                                     : nullptr;
  if (thread) CloseHandle(thread);
  else TerminateProcess(process.hProcess, 9);
  const int status = WaitForExit(process);
  return thread ? status : -1;
}

// Read from the export directory of the DLL, mapped as an image but not run.
std::set<std::string> ExportedSymbols(const std::string &library) {
  std::set<std::string> names;
  HMODULE module = LoadLibraryExW(NativePath(library).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) return names;
  // The low bits of an image-resource handle mark it; the image starts at the aligned address.
  const auto *base = reinterpret_cast<const unsigned char *>(reinterpret_cast<uintptr_t>(module) & ~uintptr_t{3});
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // A size of 0 means that the image has no export table, and the set stays empty.
  if (dir.Size != 0) {
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *nameRvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    // The table holds offsets from the image start, usable directly because the sections are
    // mapped at their image offsets. Each name is copied into the set before the library is freed.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char *>(base + nameRvas[i]));
  }
  FreeLibrary(module);
  return names;
}
#else
namespace {

std::string ShellCommand(const std::vector<std::string> &arguments) {
  std::string command;
  for (const std::string &a : arguments) {
    command += command.empty() ? "'" : " '";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped quote
    // and opens them again: it's becomes 'it'\''s'.
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  return command;
}

// A status of -1 means that no shell could be started or waited for and must not be decoded; an
// end by signal gives -1 as well.
int ShellStatus(int status) { return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int RunProgram(const std::vector<std::string> &arguments) {
  return ShellStatus(std::system((ShellCommand(arguments) + " >/dev/null 2>&1").c_str()));
}

ProgramRun RunProgramCapturing(const std::vector<std::string> &arguments, const std::string &workingFolder) {
  TempDir dir;
  ProgramRun run;
  // Joined by &&, so the program does not run in the wrong folder when the change of folder fails.
  const std::string into = workingFolder.empty() ? std::string() : "cd " + ShellCommand({workingFolder}) + " && ";
  run.status = ShellStatus(std::system(
      (into + ShellCommand(arguments) + " >'" + dir.file("out") + "' 2>'" + dir.file("err") + "'").c_str()));
  run.out = ReadBytes(dir.file("out"));
  run.err = ReadBytes(dir.file("err"));
  return run;
}

int RunProgramInterrupted(const std::vector<std::string> &arguments, const std::function<bool()> &ready,
                          double patienceSeconds, Interruption how) {
  std::vector<char *> argv;
  // The pointers lead into the strings of arguments, which outlive the spawn.
  for (const std::string &a : arguments) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Started without a shell, so pid is the program itself and the signal reaches it. argv[0] is
  // used as a path and not searched for in PATH.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  bool isReady = false;
  int status = 0;
  for (int waited = 0; waited < patienceSeconds * 100 && !(isReady = ready()); ++waited) {
    // The program ended before it was ready and has now been reaped; its pid may be given to
    // another process, so it must not be signalled any more.
    if (waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A program that never became ready gets SIGKILL, which it cannot catch, so the blocking wait
  // below comes to an end.
  kill(pid, !isReady ? SIGKILL : how == Interruption::kCtrlC ? SIGINT : SIGHUP);
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Only a program that handles the signal and exits gives its own status here; one that the
  // signal kills gives -1.
  return isReady ? ShellStatus(status) : -1;
}

std::set<std::string> ExportedSymbols(const std::string &library) {
  std::set<std::string> names;
  std::string command = "nm -D --defined-only '" + library + "'";
  FILE *pipe = popen(command.c_str(), "r");
  if (!pipe) return names;
  char line[1024];
  while (fgets(line, sizeof line, pipe)) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A line has an address, a type letter and a name, as in "0000000000001139 T Foo", which adds
    // Foo; lines with fewer fields are passed over.
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}
#endif

namespace {
std::filesystem::path ClaimMark(const std::string &folder) {
  std::filesystem::path path = NativePath(folder);
  // The mark lies beside the folder, /home/u/app.made-by-sorane-tests for /home/u/app, so it
  // survives when the folder is emptied. The folder must be given without a trailing slash, or its
  // last name is empty and the mark lands inside.
  return path.parent_path() / (path.filename().native() + std::filesystem::path(".made-by-sorane-tests").native());
}
}  // namespace

bool ClaimUserFolder(const std::string &folder, std::string *why) {
  std::error_code ec;
  const std::filesystem::path path = NativePath(folder), mark = ClaimMark(folder);
  if (std::filesystem::exists(path, ec) && !std::filesystem::exists(mark, ec)) {
    *why = "the folder " + folder + " exists and holds a user's own settings and log; the tests leave it alone";
    return false;
  }
  std::filesystem::create_directories(mark.parent_path(), ec);
  // Written before the folder is made: a run broken off in between leaves a mark without a folder,
  // which the next run can claim, and not a folder without a mark, which it would refuse.
  std::ofstream(mark, std::ios::binary | std::ios::trunc).flush();
  std::filesystem::remove_all(path, ec);
  std::filesystem::create_directories(path, ec);
  return true;
}

void ReleaseUserFolder(const std::string &folder) {
  std::error_code ec;
  if (!std::filesystem::exists(ClaimMark(folder), ec)) return;
  // The folder goes before its mark, so that a removal cut short leaves a folder still known as
  // the tests' own.
  std::filesystem::remove_all(NativePath(folder), ec);
  std::filesystem::remove(ClaimMark(folder), ec);
}

#if !defined(_WIN32)
std::string AsUnprivileged(const std::function<std::string()> &body) {
  if (::geteuid() != 0) return body();
  int channel[2];
  if (::pipe(channel) != 0) return "<child failed>";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return "<child failed>";
  }
  if (child == 0) {
    ::close(channel[0]);
    constexpr id_t kNobody = 65534;
    std::string answer = "<child failed>";
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. The body runs only if all three steps succeed.
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) answer = body();
    // A pipe may take fewer bytes than offered, so the rest is sent in further rounds.
    for (size_t at = 0; at < answer.size();) {
      const ssize_t n = ::write(channel[1], answer.data() + at, answer.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(0);  // no exit handlers: they belong to the parent's test run
  }
  ::close(channel[1]);
  // With the parent's writing end closed, read reports the end once the child exits. Reading comes
  // before waitpid, since an answer larger than the pipe holds would otherwise leave the child
  // stuck writing and the parent waiting.
  std::string answer;
  char chunk[512];
  ssize_t n;
  while ((n = ::read(channel[0], chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The child exits with 0 after sending its answer, so another ending, such as a crash in the
  // body, discards whatever part arrived.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? answer : "<child failed>";
}

void OpenToEveryone(const std::string &path) {
  namespace fs = std::filesystem;
  const auto open = [](const fs::path &p) {
    const bool folder = fs::is_directory(p);
    // A folder needs the execute bit to be passed through, a file only the read bit; adding leaves
    // the permissions already set in place.
    fs::permissions(p, folder ? fs::perms::others_read | fs::perms::others_exec : fs::perms::others_read,
                    fs::perm_options::add);
  };
  // The iterator below yields what lies under path but not path itself. It throws if path is not a
  // folder.
  open(path);
  for (const auto &entry : fs::recursive_directory_iterator(path)) open(entry.path());
}
#endif

}  // namespace testsupport
