// What every fuzz target does around its reader: put the input in a file of its own
// process, and stop loudly when an invariant breaks.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/path.h"

namespace fuzzsupport {

// abort() rather than assert(), so that a release build checks too; libFuzzer reports the
// abort as a crash with the input that caused it, and the line says which invariant broke.
inline void CheckAt(bool ok, const char *what, int line) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken at line %d: %s\n", line, what);
  std::abort();
}
#define Check(condition) ::fuzzsupport::CheckAt((condition), #condition, __LINE__)

// A fixed text array holds its terminator within its own units. Searched by bound, so
// that a missing terminator is caught here and not as a read of the next field.
template <size_t N>
bool Terminated(const char16_t (&text)[N]) {
  for (size_t i = 0; i < N; ++i)
    if (text[i] == 0) return true;
  return false;
}

// The input written to "/tmp/sorane-<name>-<pid><suffix>", removed again by the destructor.
class InputFile {
 public:
  InputFile(const char *name, const std::string &suffix, const uint8_t *data, size_t size)
      : native_("/tmp/sorane-" + std::string(name) + "-" + std::to_string(getpid()) + suffix) {
    std::FILE *file = std::fopen(native_.c_str(), "wb");
    if (!file) return;
    ok_ = std::fwrite(data, 1, size, file) == size;
    ok_ = (std::fclose(file) == 0) && ok_;
    path_ = sorane::PathFromNative(native_);
  }
  ~InputFile() { std::remove(native_.c_str()); }
  InputFile(const InputFile &) = delete;
  InputFile &operator=(const InputFile &) = delete;

  bool ok() const { return ok_; }
  const char16_t *path() const { return path_.c_str(); }

 private:
  std::string native_;
  std::u16string path_;
  bool ok_ = false;
};

// Little-endian integers from the head of the input, for the targets' own parameters.
inline uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
inline int16_t Le16s(const uint8_t *p) { return static_cast<int16_t>(p[0] | p[1] << 8); }

}  // namespace fuzzsupport
