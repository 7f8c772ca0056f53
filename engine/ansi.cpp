/*
 * Converts 8-bit locale strings to UTF-16 and back; AnsiText sets the locale itself, while
 * WriteAnsiText relies on its caller having done so.
 */
#include "engine/ansi.h"

#include <clocale>

#include "platform/text.h"

namespace sorane {

void UseUserLocale() { std::setlocale(LC_CTYPE, ""); }

AnsiText::AnsiText(const char *input) {
  UseUserLocale();
  std::u16string converted = LocaleToU16(input, 259);
  U16CopyN(text, 260, converted.data(), converted.size());
}

void WriteAnsiText(const char16_t *text, char *out, int32_t capacity) {
  if (!out || capacity < 1) return;
  U16ToLocale(text, out, static_cast<size_t>(capacity));
}

}  // namespace sorane
