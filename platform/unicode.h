// Code points and units shared by the converters of every system.
#pragma once
#include <cstddef>
#include <string>

namespace sorane {

inline bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// A byte that starts a two-byte character of code page 932.
inline bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// Appends one code point as UTF-16; one out of range, or a surrogate, becomes U+FFFD.
inline void AppendCodePoint(std::u16string &out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Reads one code point at s[i], advancing i; lone surrogates become U+FFFD.
inline char32_t NextCodePoint(const char16_t *s, size_t length, size_t &i) {
  char16_t c = s[i++];
  if (IsHighSurrogate(c)) {
    if (i < length && IsLowSurrogate(s[i])) {
      char16_t d = s[i++];
      return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (d - 0xDC00);
    }
    return 0xFFFD;
  }
  if (IsLowSurrogate(c)) return 0xFFFD;
  return c;
}

}  // namespace sorane
