/*
 * Formats printf-style text in full before writing it, and finds a free temporary name for a file
 * that is to replace another.
 */
#include "system.h"

namespace cli {

void PrintV(std::FILE *stream, const char *format, va_list args) {
  va_list measure;
  // Measuring uses up the list it is given, so it works on a copy and leaves `args` for the real
  // formatting.
  va_copy(measure, args);
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return;
  // One byte more for the terminator, trimmed off again below.
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(n));
  Write(stream, text);
}

void Print(std::FILE *stream, const char *format, ...) {
  va_list args;
  va_start(args, format);
  PrintV(stream, format, args);
  va_end(args);
}

bool FileBeside::Create(const std::string &path, std::string &error) {
  // Removes what an earlier Create left uncommitted before its name is overwritten.
  Drop();
  path_ = path;
  // The name carries the process and a counter; a name that is taken is never opened.
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempPath_ = path + "." + ProcessIdText() + "-" + std::to_string(attempt) + ".part";
    const int made = CreateNew(tempPath_, error);
    // Only a taken name (0) moves on to the next number; a failure (-1) ends the search with the
    // error CreateNew was given to fill.
    if (made != 0) return made > 0;
  }
  error = "no free temporary name beside it";
  return false;
}

}  // namespace cli
