// Small helpers shared by the test programs: a temporary folder that removes itself,
// whole-file reads and writes, damaged copies of a file and a pitch estimate.
#pragma once
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testsupport {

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

// The names a shared object exports (nm -D --defined-only); empty when nm fails.
std::set<std::string> ExportedSymbols(const std::string &library);

}  // namespace testsupport
