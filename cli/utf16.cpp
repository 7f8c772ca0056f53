/*
 * Converts between UTF-8 and the library's UTF-16 units, going through std::u16string, which the
 * platform layer's functions use.
 */
#include "utf16.h"

#include "platform/text.h"

namespace cli {

std::optional<Text16> Utf8ToUtf16(std::string_view utf8) {
  std::u16string text;
  if (!sorane::DecodeUtf8(utf8.data(), utf8.size(), text)) return std::nullopt;
  return Text16(text.begin(), text.end());
}

std::string Utf16ToUtf8(const SorLibChar *text, size_t capacity) {
  std::u16string units;
  // Capacity is tested first, so an unterminated buffer is not read past its end.
  for (size_t i = 0; i < capacity && text[i] != 0; ++i) units.push_back(static_cast<char16_t>(text[i]));
  return sorane::U16ToUtf8(units);
}

}  // namespace cli
