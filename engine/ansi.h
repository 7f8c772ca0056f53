// The one rule of every "A" function: 8-bit strings in the user's locale, converted to
// and from the UTF-16 of the "W" forms.
#pragma once
#include <cstdint>

#include "include/sorlib.h"

namespace sorane {

// Sets LC_CTYPE to the user's default locale (process-wide, and it stays so).
void UseUserLocale();

// An 8-bit input string in UTF-16, cut to 259 units; a null input gives the empty text.
struct AnsiText {
  char16_t text[260];
  explicit AnsiText(const char *input);
  // The text as the "W" forms take it (wchar_t on Windows, the same units).
  const SorLibChar *wide() const { return reinterpret_cast<const SorLibChar *>(text); }
};

// Converts stored UTF-16 text into the caller's 8-bit buffer of `capacity` bytes,
// cut to fit with its terminator. Writes nothing when capacity < 1.
void WriteAnsiText(const char16_t *text, char *out, int32_t capacity);

}  // namespace sorane
