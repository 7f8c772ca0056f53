// The system-neutral half of the text helpers: UTF-16 arrays, UTF-8, text-mode reading.
#include "platform/text.h"

#include <cstring>

#include "platform/unicode.h"

namespace sorane {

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

Utf8Decoder::Step Utf8Decoder::Feed(unsigned char b) {
  if (need_ == 0) {
    lowest_ = 0x80;
    highest_ = 0xBF;
    if (b < 0x80) {
      value_ = b;
      return kCodePoint;
    }
    // The second byte's range keeps out overlong forms, surrogates and values past
    // U+10FFFF, so that each is found at the first byte that cannot belong.
    if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
      value_ = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      value_ = b & 0x0F;
      if (b == 0xE0) lowest_ = 0xA0;
      if (b == 0xED) highest_ = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      value_ = b & 0x07;
      if (b == 0xF0) lowest_ = 0x90;
      if (b == 0xF4) highest_ = 0x8F;
    } else {
      return kIllFormed;  // a continuation byte alone, C0, C1, F5..FF
    }
    return kMore;
  }
  if (b < lowest_ || b > highest_) {
    need_ = 0;
    return kIllFormedBefore;
  }
  value_ = (value_ << 6) | (b & 0x3F);
  lowest_ = 0x80;
  highest_ = 0xBF;
  return --need_ == 0 ? kCodePoint : kMore;
}

bool DecodeUtf8(const char *s, size_t length, std::u16string &out) {
  out.clear();
  if (!s) return true;
  out.reserve(length);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  Utf8Decoder decoder;
  bool wellFormed = true;
  for (size_t i = 0; i < length;) {
    switch (decoder.Feed(p[i])) {
      case Utf8Decoder::kMore:
        ++i;
        break;
      case Utf8Decoder::kCodePoint:
        AppendCodePoint(out, decoder.value());
        ++i;
        break;
      case Utf8Decoder::kIllFormed:
        ++i;
        [[fallthrough]];
      case Utf8Decoder::kIllFormedBefore:
        out.push_back(u'\uFFFD');
        wellFormed = false;
        break;
    }
  }
  if (decoder.Pending()) {
    out.push_back(u'\uFFFD');
    wellFormed = false;
  }
  return wellFormed;
}

std::u16string Utf8ToU16(const char *s, size_t length) {
  std::u16string out;
  DecodeUtf8(s, length, out);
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
    if (c >= 0xF0 && c <= 0xF4 && n + 2 >= capacity) {
      // Two units may not fit; the character starts the next piece.
      std::ungetc(c, file);
      break;
    }
    // The bytes after the first are read as they are: no CR of a CR LF can belong to
    // a character.
    Utf8Decoder decoder;
    Utf8Decoder::Step step = decoder.Feed(static_cast<unsigned char>(c));
    while (step == Utf8Decoder::kMore) {
      const int d = std::getc(file);
      if (d == EOF) break;
      step = decoder.Feed(static_cast<unsigned char>(d));
      if (step == Utf8Decoder::kIllFormedBefore) std::ungetc(d, file);  // it starts a character of its own
    }
    const char32_t cp = step == Utf8Decoder::kCodePoint ? decoder.value() : 0xFFFD;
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

// Checks a whole file for UTF-8: every sequence well formed (no overlong form, no
// surrogate, nothing past U+10FFFF) and at least one of more than a byte. Code page
// 932 Japanese text practically never passes, since its kana lead bytes (0x82, 0x83)
// are UTF-8 continuation bytes.
bool LooksLikeUtf8(std::FILE *file, const char *refusingLine) {
  unsigned char buffer[65536];
  Utf8Decoder decoder;
  bool multiByte = false;
  bool lineStart = true;
  size_t matched = 0;  // bytes of the refusing line matched at a line's start
  const size_t lineLength = refusingLine ? std::strlen(refusingLine) : 0;
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
    for (size_t i = 0; i < got; ++i) {
      const unsigned char b = buffer[i];
      if (lineLength > 0 && (lineStart || matched > 0)) {
        if (b == static_cast<unsigned char>(refusingLine[matched])) {
          if (++matched == lineLength) return false;
        } else {
          matched = 0;
        }
      }
      lineStart = b == '\n';
      if (b >= 0x80) multiByte = true;
      const Utf8Decoder::Step step = decoder.Feed(b);
      if (step == Utf8Decoder::kIllFormed || step == Utf8Decoder::kIllFormedBefore) return false;
    }
  }
  return multiByte && !decoder.Pending() && !std::ferror(file);
}

}  // namespace sorane
