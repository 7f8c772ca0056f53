// Numbers read from outside text and conversions into int32 that are never undefined:
// a damaged file may carry any number of digits, and computed positions may be huge,
// negative or NaN.
#pragma once
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace sorane {

// Truncation toward zero into int32, saturating at the ends; NaN gives 0.
inline int32_t SaturateInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

inline int32_t SaturateInt32(int64_t v) {
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// One step of splitmix64: a full-period sequence with well-mixed low bits. The state
// lives with its user (a project's dither, a synthesizer context's growl), so no two
// threads ever share random state.
constexpr uint64_t kRandom64Step = 0x9e3779b97f4a7c15ull;
inline uint64_t NextRandom64(uint64_t *state) {
  uint64_t z = (*state += kRandom64Step);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
// The state `draws` steps on, at once: the state only counts its steps.
inline void SkipRandom64(uint64_t *state, uint64_t draws) { *state += draws * kRandom64Step; }

template <class Ch>
inline bool IsBlankChar(Ch c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
template <class Ch>
inline bool IsDigitChar(Ch c) {
  return c >= '0' && c <= '9';
}

// The integer at the start of [s, end): blanks, optional sign, digits. None gives 0;
// too many digits saturate.
template <class Ch>
int32_t ReadInteger(const Ch *s, const Ch *end) {
  while (s < end && IsBlankChar(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  int64_t value = 0;
  while (s < end && IsDigitChar(*s)) {
    if (value <= INT64_C(1) << 40) value = value * 10 + (*s - '0');
    ++s;
  }
  return SaturateInt32(negative ? -value : value);
}

// The decimal number at the start of [s, end): blanks, sign, digits, fraction, exponent.
// The decimal point is always "." whatever the locale; no hex, inf or nan. None, or a
// value beyond the range of a double, gives 0.
template <class Ch>
double ReadDecimal(const Ch *s, const Ch *end) {
  while (s < end && IsBlankChar(*s)) ++s;
  bool negative = false;
  if (s < end && (*s == '+' || *s == '-')) negative = (*s++ == '-');
  const Ch *start = s;
  size_t digits = 0;
  while (s < end && IsDigitChar(*s)) ++s, ++digits;
  if (s < end && *s == '.') {
    ++s;
    while (s < end && IsDigitChar(*s)) ++s, ++digits;
  }
  if (digits == 0) return 0.0;
  if (s < end && (*s == 'e' || *s == 'E')) {
    const Ch *e = s + 1;
    if (e < end && (*e == '+' || *e == '-')) ++e;
    if (e < end && IsDigitChar(*e)) {
      while (e < end && IsDigitChar(*e)) ++e;
      s = e;
    }
  }
  // from_chars wants bytes; the number is ASCII by construction.
  char ascii[4096];
  size_t n = 0;
  for (const Ch *p = start; p < s && n < sizeof(ascii); ++p) ascii[n++] = static_cast<char>(*p);
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(ascii, ascii + n, value, std::chars_format::general);
  (void)ptr;
  if (ec != std::errc()) return 0.0;
  return negative ? -value : value;
}

}  // namespace sorane
