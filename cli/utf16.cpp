/*
 * Converts text between UTF-8 and the library's 16-bit characters, one code point at a time. The
 * two directions treat bad input differently: decoding UTF-8 rejects the whole text at the first
 * malformed sequence, while encoding to UTF-8 replaces an unpaired surrogate and carries on.
 * Neither keeps state between calls.
 */
#include "utf16.h"

namespace cli {

std::optional<Text16> Utf8ToUtf16(std::string_view utf8) {
  Text16 out;
  // Enough for the whole result: one to three bytes become one unit and four bytes become two, so
  // units never outnumber bytes.
  out.reserve(utf8.size());
  size_t i = 0;
  const size_t n = utf8.size();
  while (i < n) {
    const unsigned char lead = static_cast<unsigned char>(utf8[i]);
    char32_t cp;
    int extra;
    if (lead < 0x80) {
      cp = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      cp = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      return std::nullopt;  // stray continuation byte, C0/C1 overlong lead, or F5..FF
    }
    // Must come before the loop that reads the continuation bytes, or a sequence cut off at the
    // end would be read past the view. i < n keeps the subtraction from wrapping.
    if (n - i - 1 < static_cast<size_t>(extra)) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(utf8[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Shortest form only, and no code points that UTF-16 cannot carry.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return std::nullopt;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return std::nullopt;
    if (cp >= 0x10000) {
      // Leaves 20 bits, ten for each surrogate: U+1F600 becomes 0xF600, which splits into 0x3D and
      // 0x200 and gives D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<SorLibChar>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<SorLibChar>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<SorLibChar>(cp));
    }
    i += 1 + extra;
  }
  return out;
}

std::string Utf16ToUtf8(const SorLibChar *text, size_t capacity) {
  std::string out;
  // Ends at the first zero unit or at capacity, so a completely filled buffer needs no terminator.
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) {
    char32_t cp = static_cast<char16_t>(text[i]);
    // The capacity test comes first, so a high surrogate in the last slot does not cause a read
    // beyond the buffer.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < capacity && static_cast<char16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<char16_t>(text[i + 1]) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char16_t>(text[i + 1]) - 0xDC00);
      // Skips the low surrogate just consumed, which would otherwise be taken for an unpaired one.
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      // A surrogate without its partner has no valid UTF-8 form; U+FFFD stands in for it and comes
      // out as EF BF BD.
      cp = 0xFFFD;
    }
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

}  // namespace cli
