#include "system.h"

#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/path.h"
#include "platform/text.h"

namespace cli {

std::atomic<bool> gInterrupted{false};

namespace {

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      gInterrupted = true;
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns (or after a few seconds): the work in hand
      // gets that time to end as Ctrl-C ends it, leaving no unfinished file behind.
      gInterrupted = true;
      Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

// The platform layer's conversions, so that a name reads the same here as in the
// library; unpaired surrogates (which Windows names may hold) become U+FFFD.
std::wstring Wide(const std::string &utf8) {
  const std::u16string text = sorane::Utf8ToU16(utf8);
  return std::wstring(text.begin(), text.end());
}

std::string Narrow(const std::wstring &wide) { return sorane::U16ToUtf8(std::u16string(wide.begin(), wide.end())); }

// The system's words for a Windows error code, without the final line break.
std::string SystemReason(DWORD code) {
  wchar_t *text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string reason;
  if (n > 0 && text) reason = Narrow(std::wstring(text, n));
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.'))
    reason.pop_back();
  return reason.empty() ? "Windows error " + std::to_string(code) : reason;
}

}  // namespace

std::filesystem::path PathOf(const std::string &utf8) { return std::filesystem::path(Wide(utf8)); }

std::string Utf8Of(const std::filesystem::path &path) { return Narrow(path.native()); }

std::FILE *OpenFile(const std::string &utf8, const char *mode) {
  const std::wstring wideMode(mode, mode + std::strlen(mode));
  return _wfopen(PathOf(utf8).c_str(), wideMode.c_str());
}

std::string FolderWriteProblem(const std::filesystem::path &folder) {
  // A file is made and removed again: the folder's access lists decide, and its
  // read-only mark, which Windows keeps for folders it shows in their own way (Music,
  // Documents) and ignores when files are made in them, does not.
  const std::wstring stem = (folder / L".sorane-").native() + std::to_wstring(GetCurrentProcessId()) + L"-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::wstring name = stem + std::to_wstring(attempt) + L".probe";
    if (name.size() >= MAX_PATH) return {};  // no room for a probe: let the file itself be tried
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return {};
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return SystemReason(code);
  }
  return {};  // every probe name taken: let the file itself be tried
}

namespace {

// The console a standard stream shows on, or null when it goes to a file, a pipe or a
// device such as NUL (which _isatty would count as a terminal).
HANDLE ConsoleOf(std::FILE *stream) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

bool IsTerminal(std::FILE *stream) { return ConsoleOf(stream) != nullptr; }

void Write(std::FILE *stream, const std::string &utf8) {
  const HANDLE console = ConsoleOf(stream);
  if (!console) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    return;
  }
  std::fflush(stream);
  const std::wstring wide = Wide(utf8);
  // In pieces the console takes on every version, never between the halves of a pair.
  constexpr size_t kPiece = 8192;
  for (size_t at = 0; at < wide.size();) {
    size_t n = std::min(kPiece, wide.size() - at);
    if (at + n < wide.size() && IS_HIGH_SURROGATE(wide[at + n - 1])) --n;
    DWORD done = 0;
    if (!WriteConsoleW(console, wide.data() + at, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    at += done;
  }
}

std::string PathProblem(const std::string &utf8, size_t room) {
  return sorane::PathPolicyText(sorane::CheckPathPolicy(sorane::Utf8ToU16(utf8).c_str(), room));
}

std::string ReplaceProblem(const std::string &path) {
  const std::wstring wide = PathOf(path).native();
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
  if (attributes & FILE_ATTRIBUTE_READONLY) return "the file is read-only";
  // Replacing a file takes the right to delete it, which an open that does not share
  // deletion (a player, an editor) withholds until it is closed.
  const HANDLE h = CreateFileW(wide.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return {};
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
  if (code == ERROR_SHARING_VIOLATION) return "another program has the file open; close it there first";
  return SystemReason(code);
}

struct InterruptCatcher::Saved {};

InterruptCatcher::InterruptCatcher() : saved_(nullptr) { SetConsoleCtrlHandler(OnConsoleControl, TRUE); }
InterruptCatcher::~InterruptCatcher() { SetConsoleCtrlHandler(OnConsoleControl, FALSE); }

std::string ProcessIdText() { return std::to_string(GetCurrentProcessId()); }

int FileBeside::CreateNew(const std::string &path, std::string &error) {
  HANDLE h = CreateFileW(PathOf(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    handle_ = reinterpret_cast<intptr_t>(h);
    return 1;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return 0;
  error = SystemReason(code);
  return -1;
}

bool FileBeside::Write(const void *data, size_t size, std::string &error) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD done = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), p, chunk, &done, nullptr) || done == 0) {
      error = SystemReason(GetLastError());
      return false;
    }
    p += done;
    size -= done;
  }
  return true;
}

bool FileBeside::Commit(std::string &error) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // On disk before the name is given, so that no crash leaves a short file under it.
  if (!FlushFileBuffers(h)) {
    error = SystemReason(GetLastError());
    Drop();
    return false;
  }
  handle_ = -1;
  CloseHandle(h);
  if (!MoveFileExW(PathOf(tempPath_).c_str(), PathOf(path_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = SystemReason(GetLastError());
    DeleteFileW(PathOf(tempPath_).c_str());
    return false;
  }
  tempPath_.clear();
  return true;
}

void FileBeside::Drop() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  DeleteFileW(PathOf(tempPath_).c_str());
}

}  // namespace cli

// Arguments arrive as UTF-16 and go on as UTF-8.
int wmain(int argc, wchar_t **argv) {
  std::vector<std::string> utf8;
  for (int i = 0; i < argc; ++i) utf8.push_back(cli::Narrow(argv[i]));
  for (int i = 1; i < argc; ++i) {
    // Windows names may hold half a UTF-16 pair, which no UTF-8 text can carry: the
    // name would reach the library as another one.
    for (const wchar_t *c = argv[i]; *c; ++c) {
      const bool high = IS_HIGH_SURROGATE(*c), low = IS_LOW_SURROGATE(*c);
      if (high && IS_LOW_SURROGATE(c[1])) {
        ++c;
      } else if (high || low) {
        cli::Print(stderr,
                   "sorane: the argument '%s' holds half of a UTF-16 character pair (shown as U+FFFD), which "
                   "sorane cannot pass on; rename the file or folder\n",
                   utf8[static_cast<size_t>(i)].c_str());
        return 2;
      }
    }
    // "C:\voice\" typed at the end of a folder: the backslash keeps the closing quotation
    // mark as text, and the rest of the line runs into the argument. No Windows name
    // holds the mark, so one followed by a space or ending an argument is always this.
    const std::wstring arg = argv[i];
    if (arg.find(L"\" ") == std::wstring::npos && (arg.empty() || arg.back() != L'"')) continue;
    cli::Print(stderr,
               "sorane: the argument '%s' holds a quotation mark, which no Windows name can: a backslash just "
               "before a closing quotation mark keeps the mark as text, and what follows runs into the same "
               "argument. End a quoted folder without the backslash (\"C:\\voice\") or with two "
               "(\"C:\\voice\\\\\")\n",
               utf8[static_cast<size_t>(i)].c_str());
    return 2;
  }
  std::vector<char *> pointers;
  for (std::string &a : utf8) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  return cli::Main(argc, pointers.data());
}
