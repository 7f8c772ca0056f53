// Code page 932 through iconv, and the user's locale through the C library.
#include "platform/text.h"

#include <iconv.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/unicode.h"

namespace sorane {

namespace {

// One converter per thread and direction, opened at first use: readers convert line by
// line, and opening a converter costs far more than converting a line. A converter is
// not shared between threads, so none needs a lock.
class Converter {
 public:
  // A failed iconv_open still gives an object, so callers must ask valid() before they use get().
  Converter(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (valid()) iconv_close(cd_);
  }
  // A copy would close the same descriptor a second time.
  Converter(const Converter &) = delete;
  Converter &operator=(const Converter &) = delete;
  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // The converter in its initial shift state.
  iconv_t get() {
    // With no input given, iconv only resets its state. The converter outlives each call, so a
    // text that ended badly must not colour the next one.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    return cd_;
  }

 private:
  iconv_t cd_;
};

Converter &FromCp932() {
  // Naming the byte order fixes the layout the caller decodes and keeps iconv from writing a byte
  // order mark in front.
  thread_local Converter converter("UTF-16LE", "CP932");
  return converter;
}

Converter &ToCp932() {
  thread_local Converter converter("CP932", "UTF-16LE");
  return converter;
}

}  // namespace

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
    // What was converted before an error is already in the buffer, so it is taken over before r is
    // looked at.
    size_t produced = (buf.size() - outLeft) / 2;
    for (size_t k = 0; k < produced; ++k)
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(buf[2 * k]) |
                                          (static_cast<unsigned char>(buf[2 * k + 1]) << 8)));
    if (r == static_cast<size_t>(-1)) {
      // iconv has moved `in` and `inLeft` past what it converted, so the next round goes on from
      // there with an emptied buffer.
      if (errno == E2BIG) continue;
      // An invalid or incomplete sequence: one replacement character per bad byte.
      out.push_back(u'\uFFFD');
      // iconv leaves `in` at the start of the bad sequence. The bytes 0x41 0x81 give "A", then one
      // U+FFFD for the lead byte that has no partner.
      ++in;
      --inLeft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  return out;
}

std::string U16ToCp932(const std::u16string &s) {
  std::string out;
  if (s.empty()) return out;
  Converter &converter = ToCp932();
  std::vector<char> src(s.size() * 2);
  for (size_t k = 0; k < s.size(); ++k) {
    // Low byte first, as the converter's UTF-16LE expects on any host: U+3042 becomes 0x42 0x30.
    src[2 * k] = static_cast<char>(s[k] & 0xFF);
    src[2 * k + 1] = static_cast<char>(s[k] >> 8);
  }
  if (!converter.valid()) {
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
      // Skipping a whole unit keeps the input aligned on two bytes. Of a surrogate pair only the
      // first half goes here; the second is met by itself in the next round.
      size_t skip = (inLeft >= 2) ? 2 : inLeft;
      in += skip;
      inLeft -= skip;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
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
    // Invalid (-1) and cut off at the end (-2) are treated alike: one byte is given up, and the
    // state is cleared because it is unspecified after an error.
    if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2)) {
      cp = 0xFFFD;
      r = 1;
      state = std::mbstate_t{};
    } else if (r == 0) {
      // A zero would not move i, so the loop has to end here.
      break;
    } else {
      cp = static_cast<char32_t>(wc);
    }
    size_t units = (cp >= 0x10000 && cp <= 0x10FFFF) ? 2 : 1;
    // A surrogate pair is never split: with maxUnits 3 and two units stored, U+1F600 needs two
    // more, so the text ends at two.
    if (out.size() + units > maxUnits) break;
    AppendCodePoint(out, cp);
    i += r;
  }
  return out;
}

bool U16ToLocale(const char16_t *s, char *out, size_t capacity) {
  if (!out || capacity < 1) return false;
  size_t length = U16Length(s);
  size_t used = 0;
  std::mbstate_t state{};
  // Each character is converted here first, so that its size is known before `out` is touched.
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
    // The 1 is the terminator. With capacity 4 and "ab" stored, a two-byte character would need 5,
    // so the text ends at "ab"; a shortened text still returns true.
    if (used + r + 1 > capacity) break;
    std::memcpy(out + used, tmp, r);
    used += r;
  }
  out[used] = 0;
  return true;
}

}  // namespace sorane
