/*
 * Gives the test programs their file handling, a corrupter for input files, a pitch estimator and
 * a lister of exported symbols. Failures are reported in two ways: creating the folder and writing
 * a file throw, so a test stops at once, while an unreadable file or a failed nm run just gives an
 * empty result that the caller has to notice. The corrupter draws its choices from the caller's
 * generator and keeps no state of its own.
 */
#include "test_support.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sorane-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp rewrites the six X characters in place, so it needs a writable buffer with its own
  // terminating null.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteBytes(const std::string &path, const std::string &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void MakeDirs(const std::string &path) { std::filesystem::create_directories(path); }

bool FileExists(const std::string &path) { return std::filesystem::exists(path); }

std::string DamagedCopy(const std::string &original, std::mt19937 &random, const char *nasty, size_t nastyCount,
                        size_t maxRepeat) {
  std::string bytes = original;
  int edits = 1 + static_cast<int>(random() % 12);
  // Cuts can empty the text early; the loop then ends, since `% bytes.size()` would divide by
  // zero.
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
    // The tiny term turns 0/0 into 0 at lags where the signal has no energy.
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
  // With neighbours 0.8 and 0.9 around a peak of 1.0 at lag 100, the shift is -0.1 / -0.6, so the
  // lag becomes 100.17.
  return 44100.0 / (bestLag + (a - c) / (2 * (a - 2 * b + c)));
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

}  // namespace testsupport
