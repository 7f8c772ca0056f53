// Pieces shared by the score readers: numbers read from the start of a value, key
// matching on 8-bit or UTF-16 lines, and growing the note array.
#pragma once
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

struct Score;
struct ScoreNote;

namespace scoreread {

// Lines are read in pieces of at most 4095 bytes (8-bit) or units (UTF-16).
constexpr size_t kPieceCapacity = 4096;

template <class Ch>
inline bool IsBlank(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
template <class Ch>
inline bool IsDigit(Ch c) {
  return c >= '0' && c <= '9';
}
template <class Ch>
inline bool IsAsciiLetter(Ch c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when [s, s + n) starts with the ASCII text key.
template <class Ch>
inline bool StartsWith(const Ch *s, size_t n, const char *key) {
  size_t i = 0;
  for (; key[i]; ++i)
    if (i >= n || s[i] != static_cast<unsigned char>(key[i])) return false;
  return true;
}
inline size_t KeyLength(const char *key) {
  size_t i = 0;
  while (key[i]) ++i;
  return i;
}

// Saturates instead of wrapping: damaged files carry any number of digits.
inline int32_t SaturateInt32(int64_t v) {
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Truncation toward zero; out-of-range values saturate and NaN gives 0.
inline int32_t TruncateToInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The integer at the start of [s, end): blanks, optional sign, digits. None gives 0.
template <class Ch>
int32_t ReadInteger(const Ch *s, const Ch *end) {
  while (s < end && IsBlank(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  int64_t value = 0;
  while (s < end && IsDigit(*s)) {
    if (value <= INT64_C(1) << 40) value = value * 10 + (*s - '0');
    ++s;
  }
  return SaturateInt32(negative ? -value : value);
}

// The decimal number at the start of [s, end): sign, digits, fraction, exponent.
// The decimal point is always "." whatever the locale. None, or a value beyond the
// range of a double, gives 0.
template <class Ch>
double ReadDecimal(const Ch *s, const Ch *end) {
  while (s < end && IsBlank(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  const Ch *start = s;
  size_t digits = 0;
  while (s < end && IsDigit(*s)) ++s, ++digits;
  if (s < end && *s == '.') {
    ++s;
    while (s < end && IsDigit(*s)) ++s, ++digits;
  }
  if (digits == 0) return 0.0;
  if (s < end && (*s == 'e' || *s == 'E')) {
    const Ch *e = s + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && IsDigit(*e)) {
      while (e < end && IsDigit(*e)) ++e;
      s = e;
    }
  }
  // from_chars wants bytes; the number is ASCII by construction.
  char ascii[kPieceCapacity];
  size_t n = 0;
  for (const Ch *p = start; p < s && n < sizeof(ascii); ++p) ascii[n++] = static_cast<char>(*p);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(ascii, ascii + n, value, std::chars_format::general);
  (void)ptr;
  if (ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

// UST heights are in 10-cent units; the stored values are cents.
template <class Ch>
inline int32_t ReadTenths(const Ch *s, const Ch *end) {
  return TruncateToInt32(ReadDecimal(s, end) * 10.0);
}

// Removes one trailing LF. A CR left at the very end (a file that stops right after
// a CR) is removed too, so that no value keeps a stray CR.
template <class Ch>
inline size_t TrimLineEnd(const Ch *s, size_t n) {
  if (n > 0 && s[n - 1] == '\n') return n - 1;
  if (n > 0 && s[n - 1] == '\r') return n - 1;
  return n;
}

// Frees the pitch lists of the stored notes and sets noteCount to 0, so that a read
// that starts over never leaks what an earlier read stored.
void DiscardNotes(Score *score);

// A zero-filled note slot at the end of the note array (grown by 256 when full), or
// null when memory runs out. noteCount is not changed.
ScoreNote *NextNoteSlot(Score *score);

// True when the file could not be read from the start (a folder, a read error).
inline bool ReadFailed(std::FILE *file, size_t firstPieceLength) {
  return firstPieceLength == 0 && std::ferror(file);
}

}  // namespace scoreread
