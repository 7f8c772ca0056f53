// Code page 932 and the user's locale through the system's converters. They are made
// to keep the rule of every converter of the engine: one U+FFFD per byte that does not
// decode, and the decoding goes on at the next byte. MultiByteToWideChar alone does
// not: it maps unknown pairs to a default character and some single bytes of 932 to
// private characters, so the byte structure is checked here first.
#include "platform/text.h"

#include <clocale>
#include <cstring>
#include <locale.h>

#include "platform/unicode.h"
#include "platform/win32/windows_api.h"

namespace sorane {

namespace {

constexpr UINT kCp932 = 932;

// How many bytes the character at s[i] takes in code page 932 as far as its bytes
// tell (1 or 2), or 0 when its first byte cannot start one or its second cannot follow.
size_t Cp932Width(const unsigned char *s, size_t i, size_t length) {
  const unsigned char b = s[i];
  if (b < 0x80 || (b >= 0xA1 && b <= 0xDF)) return 1;
  if (!IsCp932Lead(b) || i + 1 >= length) return 0;
  const unsigned char t = s[i + 1];
  return ((t >= 0x40 && t <= 0x7E) || (t >= 0x80 && t <= 0xFC)) ? 2 : 0;
}

size_t LocaleWidth(UINT cp, const unsigned char *s, size_t i, size_t length) {
  if (!IsDBCSLeadByteEx(cp, s[i])) return 1;
  return i + 1 < length ? 2 : 0;
}

// Decodes [s, s + length) of code page `cp`; `width` gives each character's bytes.
template <class Width>
std::u16string Decode(UINT cp, const char *s, size_t length, Width width) {
  std::u16string out;
  if (!s || length == 0) return out;
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(s);
  bool wellFormed = length <= 0x7fffffff;
  for (size_t i = 0; wellFormed && i < length;) {
    const size_t w = width(bytes, i, length);
    wellFormed = w > 0;
    i += w;
  }
  if (wellFormed) {
    // The whole text at once, which is what nearly every line of a file is.
    const int n = static_cast<int>(length);
    const int units = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, n, nullptr, 0);
    if (units > 0) {
      out.resize(static_cast<size_t>(units));
      if (MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s, n, reinterpret_cast<wchar_t *>(out.data()), units) == units)
        return out;
      out.clear();
    }
  }
  // Character by character: a pair the code page does not assign, or a byte that
  // cannot start one, gives one U+FFFD and the next byte starts afresh.
  for (size_t i = 0; i < length;) {
    const size_t w = width(bytes, i, length);
    wchar_t unit[2];
    const int got = w > 0 ? MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, s + i, static_cast<int>(w), unit, 2) : 0;
    if (got > 0) {
      out.append(reinterpret_cast<const char16_t *>(unit), static_cast<size_t>(got));
      i += w;
    } else {
      out.push_back(u'\uFFFD');
      ++i;
    }
  }
  return out;
}

// Encodes one code point into `out` (at most 4 bytes); false when code page `cp` has
// no character for it (no best-fit look-alikes).
bool EncodeCodePoint(UINT cp, char32_t c, char *out, int &n) {
  wchar_t units[2];
  int count = 1;
  if (c >= 0x10000) {
    units[0] = static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
    units[1] = static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    count = 2;
  } else {
    units[0] = static_cast<wchar_t>(c);
  }
  if (c == 0xFFFD && cp != CP_UTF8) return false;  // what a lone surrogate became
  BOOL usedDefault = FALSE;
  const bool utf8 = cp == CP_UTF8;
  n = WideCharToMultiByte(cp, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, units, count, out, 4, nullptr,
                          utf8 ? nullptr : &usedDefault);
  return n > 0 && !usedDefault;
}

// The code page of the C runtime's character-type locale, as setlocale left it; the
// "C" locale is plain ASCII.
UINT LocaleCodePage() {
  const UINT cp = ___lc_codepage_func();
  return cp == 0 ? 20127 : cp;
}

}  // namespace

std::u16string Cp932ToU16(const char *s, size_t length) { return Decode(kCp932, s, length, Cp932Width); }

std::string U16ToCp932(const std::u16string &s) {
  std::string out;
  if (s.empty()) return out;
  BOOL usedDefault = FALSE;
  const wchar_t *wide = reinterpret_cast<const wchar_t *>(s.data());
  if (s.size() <= 0x3fffffff) {
    const int n = static_cast<int>(s.size());
    const int bytes = WideCharToMultiByte(kCp932, WC_NO_BEST_FIT_CHARS, wide, n, nullptr, 0, nullptr, &usedDefault);
    if (bytes > 0 && !usedDefault) {
      out.resize(static_cast<size_t>(bytes));
      if (WideCharToMultiByte(kCp932, WC_NO_BEST_FIT_CHARS, wide, n, out.data(), bytes, nullptr, &usedDefault) ==
              bytes &&
          !usedDefault)
        return out;
      out.clear();
    }
  }
  // Unit by unit: each unit that has no character in 932 (a surrogate half among
  // them) becomes one "?".
  for (char16_t c : s) {
    char bytes[4];
    int n = 0;
    if (!IsHighSurrogate(c) && !IsLowSurrogate(c) && EncodeCodePoint(kCp932, c, bytes, n))
      out.append(bytes, static_cast<size_t>(n));
    else
      out.push_back('?');
  }
  return out;
}

std::u16string LocaleToU16(const char *s, size_t maxUnits) {
  std::u16string out;
  if (!s) return out;
  const UINT cp = LocaleCodePage();
  const size_t length = std::strlen(s);
  std::u16string all = cp == CP_UTF8 ? Utf8ToU16(s, length)
                                     : Decode(cp, s, length, [cp](const unsigned char *b, size_t i, size_t n) {
                                         return LocaleWidth(cp, b, i, n);
                                       });
  // Cut at a character boundary.
  size_t keep = all.size() < maxUnits ? all.size() : maxUnits;
  if (keep < all.size() && keep > 0 && IsHighSurrogate(all[keep - 1]) && IsLowSurrogate(all[keep])) --keep;
  out.assign(all, 0, keep);
  return out;
}

bool U16ToLocale(const char16_t *s, char *out, size_t capacity) {
  if (!out || capacity < 1) return false;
  const UINT cp = LocaleCodePage();
  const size_t length = U16Length(s);
  size_t used = 0;
  for (size_t i = 0; i < length;) {
    const char32_t c = NextCodePoint(s, length, i);
    char bytes[4];
    int n = 0;
    if (!EncodeCodePoint(cp, c, bytes, n)) {
      bytes[0] = '?';
      n = 1;
    }
    if (used + static_cast<size_t>(n) + 1 > capacity) break;
    std::memcpy(out + used, bytes, static_cast<size_t>(n));
    used += static_cast<size_t>(n);
  }
  out[used] = 0;
  return true;
}

}  // namespace sorane
