#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#endif

namespace testsupport {

#if defined(_WIN32)
TempDir::TempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("GetTempPathW failed");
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
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(NativePath(path_), ec);
}

std::filesystem::path NativePath(const std::string &utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(NativePath(path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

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
  for (int e = 0; e < edits && !bytes.empty(); ++e) {
    size_t at = random() % bytes.size();
    switch (random() % 4) {
      case 0: bytes[at] = nasty[random() % nastyCount]; break;
      case 1: bytes.erase(at, 1 + random() % 40); break;
      case 2: bytes.insert(at, std::string(1 + random() % 5000, nasty[random() % nastyCount])); break;
      default: bytes.insert(at, bytes.substr(random() % bytes.size(), 1 + random() % maxRepeat)); break;
    }
  }
  return bytes;
}

double EstimateF0(const double *x, int32_t n) {
  std::vector<double> r(800, 0.0);
  int32_t bestLag = 44;
  for (int32_t lag = 44; lag < 630; ++lag) {
    double s = 0, e0 = 0, e1 = 0;
    for (int32_t i = 0; i + lag < n; ++i) {
      s += x[i] * x[i + lag];
      e0 += x[i] * x[i];
      e1 += x[i + lag] * x[i + lag];
    }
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
  return 44100.0 / (bestLag + (a - c) / (2 * (a - 2 * b + c)));
}

void CopyTree(const std::string &from, const std::string &to) {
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
    out.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    out.push_back(c);
  }
  out.append(2 * slashes, L'\\');
  return out + L"\"";
}

int RunProgram(const std::vector<std::string> &arguments) {
  std::wstring line;
  for (const std::string &a : arguments) line += (line.empty() ? L"" : L" ") + QuotedArgument(NativePath(a).wstring());
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = nul;
  startup.hStdError = nul;
  PROCESS_INFORMATION process = {};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!started) return -1;
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  const BOOL known = GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return known ? static_cast<int>(code) : -1;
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
  if (dir.Size != 0) {
    const auto *exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY *>(base + dir.VirtualAddress);
    const auto *nameRvas = reinterpret_cast<const DWORD *>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char *>(base + nameRvas[i]));
  }
  FreeLibrary(module);
  return names;
}
#else
int RunProgram(const std::vector<std::string> &arguments) {
  std::string command;
  for (const std::string &a : arguments) {
    command += command.empty() ? "'" : " '";
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    if (fields >> address >> type >> name) names.insert(name);
  }
  pclose(pipe);
  return names;
}
#endif

}  // namespace testsupport
