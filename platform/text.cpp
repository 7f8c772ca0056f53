/*
 * Converts text between UTF-16 and CP932, UTF-8 or the C locale's encoding, copies and compares
 * UTF-16 strings, and reads text files piece by piece. Conversions do not stop at malformed text:
 * they put U+FFFD or "?" in its place and go on. UTF-8 and locale text is handled one code point
 * at a time, while CP932 goes through iconv descriptors kept per thread. Functions that fill a
 * caller's buffer count the terminator in the capacity they are given.
 */
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

namespace sorane {

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Surrogate values and values above 0x10FFFF are stored as U+FFFD, so half a pair is never
// appended. U+1F600 leaves 0xF600 after the subtraction; its upper bits 0x3D and lower ten bits
// 0x200 give D83D DE00.
void AppendCodePoint(std::u16string &out, char32_t cp) {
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
char32_t NextCodePoint(const char16_t *s, size_t length, size_t &i) {
  char16_t c = s[i++];
  if (IsHighSurrogate(c)) {
    if (i < length && IsLowSurrogate(s[i])) {
      char16_t d = s[i++];
      // The inverse of AppendCodePoint: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (d - 0xDC00);
    }
    // Only the lone half is consumed; the unit after it is read on its own next time.
    return 0xFFFD;
  }
  if (IsLowSurrogate(c)) return 0xFFFD;
  return c;
}

// Lead bytes of two-byte characters. The gap between the ranges includes the half-width katakana,
// which take one byte.
bool IsCp932Lead(unsigned char b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC); }

// One converter per thread and direction, opened at first use: readers convert line by
// line, and opening a converter costs far more than converting a line. A converter is
// not shared between threads, so none needs a lock.
class Converter {
 public:
  Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  // iconv_open reports failure as -1, not as null.
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The converter in its initial shift state.
  iconv_t get() {
    // The descriptor outlives a single conversion, so state left by an earlier text must not reach
    // the next one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  iconv_t cd_;
};

Converter &FromCp932() {
  // The byte order is named outright, so units can be put together from bytes in the same way on
  // any host.
  thread_local Converter converter("UTF-16LE", "CP932");
  return converter;
}

Converter &ToCp932() {
  thread_local Converter converter("CP932", "UTF-16LE");
  return converter;
}

}  // namespace

size_t U16Length(const char16_t *s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// Returns the units copied, without the terminator. With capacity 3 and the source "a", D83D,
// DE00, n is cut to 2 and then to 1, because src[1] is a high half. A non-null src must hold
// srcLength units, as no terminator is looked for.
size_t U16CopyN(char16_t *dst, size_t capacity, const char16_t *src, size_t srcLength) {
  if (!dst || capacity == 0) return 0;
  size_t n = src ? srcLength : 0;
  if (n > capacity - 1) {
    n = capacity - 1;
    // Never keep the first half of a pair without its second.
    if (n > 0 && IsHighSurrogate(src[n - 1])) --n;
  }
  // memmove keeps the copy right when src and dst overlap.
  if (n) std::memmove(dst, src, n * sizeof(char16_t));
  dst[n] = 0;
  return n;
}

size_t U16Copy(char16_t *dst, size_t capacity, const char16_t *src) {
  return U16CopyN(dst, capacity, src, U16Length(src));
}

// Returns only the units added, not the total length. capacity is that of the whole buffer;
// U16CopyN gets what remains after the existing text.
size_t U16Append(char16_t *dst, size_t capacity, const char16_t *src) {
  if (!dst || capacity == 0) return 0;
  size_t have = 0;
  while (have < capacity && dst[have]) ++have;
  if (have >= capacity) {  // unterminated: terminate it where it must end
    dst[capacity - 1] = 0;
    return 0;
  }
  return U16CopyN(dst + have, capacity - have, src, U16Length(src));
}

// Orders by code unit, not by code point: the pair D83D DE00 sorts before U+FF21. Null equals the
// empty string.
int U16Compare(const char16_t *a, const char16_t *b) {
  static const char16_t kEmpty[1] = {0};
  if (!a) a = kEmpty;
  if (!b) b = kEmpty;
  while (*a && *a == *b) {
    ++a;
    ++b;
  }
  return (*a < *b) ? -1 : (*a > *b) ? 1 : 0;
}

int U16CompareNoCaseAscii(const char16_t *a, const char16_t *b) {
  static const char16_t kEmpty[1] = {0};
  if (!a) a = kEmpty;
  if (!b) b = kEmpty;
  // Only A to Z are folded, whatever the locale; accented and full-width letters must match
  // exactly.
  auto lower = [](char16_t c) -> char16_t { return (c >= u'A' && c <= u'Z') ? c + 32 : c; };
  while (*a && lower(*a) == lower(*b)) {
    ++a;
    ++b;
  }
  char16_t x = lower(*a), y = lower(*b);
  return (x < y) ? -1 : (x > y) ? 1 : 0;
}

// Walks from the start, because a CP932 trail byte may have the value of a lead byte or an ASCII
// character, so a boundary cannot be recognised from the byte alone. For 41 82 A0 and limit 2, i
// reaches 1, the next character would end at 3, and the result is 1.
size_t CutCp932(const char *s, size_t length, size_t limit) {
  if (length <= limit) return length;
  size_t i = 0;
  while (i < limit) {
    size_t w = (IsCp932Lead(static_cast<unsigned char>(s[i])) && i + 1 < length) ? 2 : 1;
    if (i + w > limit) break;
    i += w;
  }
  return i;
}

size_t CutUtf8(const char *s, size_t length, size_t limit) {
  if (length <= limit) return length;
  // This is the first byte left out. For 61 E3 81 82 and limit 3, s[3] and s[2] are continuation
  // bytes and s[1] is a lead byte, so the cut falls at 1.
  size_t i = limit;
  // Step back over continuation bytes to the start of the cut character.
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::u16string Cp932ToU16(const char *s, size_t length) {
  std::u16string out;
  if (!s || length == 0) return out;
  Converter &converter = FromCp932();
  if (!converter.valid()) {
    // No converter: keep ASCII, replace the rest.
    for (size_t i = 0; i < length; ++i)
      out.push_back(static_cast<unsigned char>(s[i]) < 0x80 ? static_cast<char16_t>(s[i]) : u'\uFFFD');
    return out;
  }
  iconv_t cd = converter.get();
  std::vector<char> buf(length * 4 + 16);
  char *in = const_cast<char *>(s);
  size_t inLeft = length;
  while (inLeft > 0) {
    char *o = buf.data();
    size_t outLeft = buf.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    // Units converted before an error are stored first, so that the replacement character lands in
    // its proper place.
    size_t produced = (buf.size() - outLeft) / 2;
    for (size_t k = 0; k < produced; ++k)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[2 * k]) |
                                          (static_cast<unsigned char>(buf[2 * k + 1]) << 8)));
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is no error: iconv has moved in and inLeft past what it converted, and the
      // next pass goes on from there.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement character per bad byte.
      out.push_back(u'\uFFFD');
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::u16string Cp932ToU16(const std::string &s) { return Cp932ToU16(s.data(), s.size()); }

std::string U16ToCp932(const std::u16string &s) {
  std::string out;
  if (s.empty()) return out;
  Converter &converter = ToCp932();
  std::vector<char> src(s.size() * 2);
  for (size_t k = 0; k < s.size(); ++k) {
    // Low byte first, to match the UTF-16LE that the converter reads.
    src[2 * k] = static_cast<char>(s[k] & 0xFF);
    src[2 * k + 1] = static_cast<char>(s[k] >> 8);
  }
  if (!converter.valid()) {
    // This goes unit by unit, so a surrogate pair becomes two "?".
    for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  iconv_t cd = converter.get();
  std::vector<char> buf(s.size() * 2 + 16);
  char *in = src.data();
  size_t inLeft = src.size();
  while (inLeft > 0) {
    char *o = buf.data();
    size_t outLeft = buf.size();
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    out.append(buf.data(), buf.size() - outLeft);
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      out.push_back('?');
      // A whole unit is skipped; stepping by one byte would pair the halves of neighbouring units
      // from there on.
      size_t skip = (inLeft >= 2) ? 2 : inLeft;
      in += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::u16string Utf8ToU16(const char *s, size_t length) {
  std::u16string out;
  if (!s) return out;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t i = 0;
  while (i < length) {
    unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Counts the bytes due after the lead byte. -1 covers stray continuation bytes, C0 and C1,
    // which could only begin overlong forms, and F5 upward, which would pass U+10FFFF.
    int extra = (b >= 0xF0 && b <= 0xF4) ? 3 : (b >= 0xE0 && b < 0xF0) ? 2 : (b >= 0xC2 && b < 0xE0) ? 1 : -1;
    // The last continuation byte sits at i + extra and must lie inside the text. A text ending in
    // E3 81 fails here, and both bytes become U+FFFD in turn.
    if (extra < 0 || i + static_cast<size_t>(extra) >= length) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    // The mask is 0x1F, 0x0F or 0x07 for one, two or three further bytes. E3 81 82 builds up as
    // 0x3, 0xC1, 0x3042.
    char32_t cp = b & (0x3F >> extra);
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      unsigned char c = p[i + k];
      if ((c & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest value each length may encode, indexed by extra; anything lower is overlong, as
    // E0 80 AF would be for "/".
    static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(u'\uFFFD');
      // Only the lead byte is given up and the bytes after it are examined again, so E3 41 still
      // yields its "A".
      ++i;
      continue;
    }
    AppendCodePoint(out, cp);
    i += extra + 1;
  }
  return out;
}

std::u16string Utf8ToU16(const std::string &s) { return Utf8ToU16(s.data(), s.size()); }

std::string U16ToUtf8(const char16_t *s) { return U16ToUtf8(std::u16string(s ? s : u"")); }

std::string U16ToUtf8(const std::u16string &s) {
  std::string out;
  // Enough for any input: one unit makes at most three bytes, and a pair makes four from two
  // units.
  out.reserve(s.size() * 3);
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp = NextCodePoint(s.data(), s.size(), i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::u16string LocaleToU16(const char *s, size_t maxUnits) {
  std::u16string out;
  if (!s) return out;
  std::mbstate_t state{};
  size_t length = std::strlen(s);
  size_t i = 0;
  while (i < length) {
    wchar_t wc = 0;
    size_t r = std::mbrtowc(&wc, s + i, length - i, &state);
    char32_t cp;
    // -1 marks an invalid sequence and -2 one cut off by the end of the text. Either way one byte
    // is skipped and the state cleared, so the next byte is tried as a new character.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      cp = 0xFFFD;
      r = 1;
      state = std::mbstate_t{};
    } else if (r == 0) {
      break;
    } else {
      cp = static_cast<char32_t>(wc);
    }
    size_t units = (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
    // A pair that would pass maxUnits is left out whole rather than split.
    if (out.size() + units > maxUnits) break;
    AppendCodePoint(out, cp);
    i += r;
  }
  return out;
}

// The result is true even when the text was cut to fit or characters became "?"; false means there
// was no buffer to write to.
bool U16ToLocale(const char16_t *s, char *out, size_t capacity) {
  if (!out || capacity < 1) return false;
  size_t length = U16Length(s);
  size_t used = 0;
  std::mbstate_t state{};
  char tmp[MB_LEN_MAX > 16 ? MB_LEN_MAX : 16];
  size_t i = 0;
  while (i < length) {
    char32_t cp = NextCodePoint(s, length, i);
    size_t r = std::wcrtomb(tmp, static_cast<wchar_t>(cp), &state);
    if (r == static_cast<size_t>(-1)) {
      tmp[0] = '?';
      r = 1;
      state = std::mbstate_t{};
    }
    // The extra 1 keeps room for the terminator; a multibyte character that does not fit whole
    // ends the output.
    if (used + r + 1 > capacity) break;
    std::memcpy(out + used, tmp, r);
    used += r;
  }
  out[used] = 0;
  return true;
}

namespace {

// The next byte as text mode reads it: a CR LF pair reads as one LF.
int GetTextModeByte(std::FILE *file) {
  int c = std::getc(file);
  if (c != '\r') return c;
  int next = std::getc(file);
  if (next == '\n') return '\n';
  // The byte goes back so that it can start a pair itself: CR CR LF reads as CR, then LF.
  if (next != EOF) std::ungetc(next, file);
  return c;
}

}  // namespace

// The newline is kept in the piece. A line longer than capacity - 1 bytes comes in several pieces,
// so a piece without one need not end its line. A null file reads as empty.
size_t ReadTextPiece(std::FILE *file, char *buffer, size_t capacity) {
  if (!buffer || capacity == 0) return 0;
  size_t n = 0;
  if (file) {
    while (n + 1 < capacity) {
      int c = GetTextModeByte(file);
      if (c == EOF) break;
      buffer[n++] = static_cast<char>(c);
      if (c == '\n') break;
    }
  }
  buffer[n] = 0;
  return n;
}

size_t ReadUtf8TextPiece(std::FILE *file, char16_t *buffer, size_t capacity, bool atStart) {
  if (!buffer || capacity == 0) return 0;
  size_t n = 0;
  if (!file) {
    buffer[0] = 0;
    return 0;
  }
  // atStart belongs to the first piece only: the rewind below goes to the beginning of the file,
  // since ungetc guarantees just one byte of pushback and up to three may have been read.
  if (atStart) {
    int b0 = std::getc(file);
    if (b0 == 0xEF) {
      int b1 = std::getc(file);
      int b2 = (b1 == 0xBB) ? std::getc(file) : EOF;
      if (!(b1 == 0xBB && b2 == 0xBF)) {
        // Not a mark after all: start over from the first byte.
        std::rewind(file);
      }
    } else if (b0 != EOF) {
      std::ungetc(b0, file);
    }
  }
  while (n + 1 < capacity) {
    int c = GetTextModeByte(file);
    if (c == EOF) break;
    char32_t cp;
    if (c < 0x80) {
      cp = static_cast<char32_t>(c);
    } else {
      int extra = (c >= 0xF0 && c <= 0xF4) ? 3 : (c >= 0xE0 && c < 0xF0) ? 2 : (c >= 0xC2 && c < 0xE0) ? 1 : -1;
      // With capacity 8 and n at 6, only one unit fits before the terminator, so a pair has to
      // wait.
      if (extra == 3 && n + 2 >= capacity) {
        // Two units do not fit; the character starts the next piece.
        std::ungetc(c, file);
        break;
      }
      cp = 0xFFFD;
      if (extra > 0) {
        char32_t value = static_cast<char32_t>(c) & (0x3Fu >> extra);
        bool ok = true;
        // Unlike Utf8ToU16, this does not reread continuation bytes it has accepted: E3 81 41
        // gives one U+FFFD and "A", not two and "A".
        for (int k = 0; k < extra; ++k) {
          int d = std::getc(file);
          if (d == EOF) {
            ok = false;
            break;
          }
          if ((d & 0xC0) != 0x80) {
            std::ungetc(d, file);  // it starts a character of its own
            ok = false;
            break;
          }
          value = (value << 6) | (static_cast<char32_t>(d) & 0x3F);
        }
        static const char32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (ok && value >= kMin[extra] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF)) cp = value;
      }
    }
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      buffer[n++] = static_cast<char16_t>(0xD800 + (v >> 10));
      buffer[n++] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
    } else {
      buffer[n++] = static_cast<char16_t>(cp);
    }
    if (cp == '\n') break;
  }
  buffer[n] = 0;
  return n;
}

}  // namespace sorane
