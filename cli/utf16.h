// UTF-8 <-> UTF-16 for the command line: arguments arrive as UTF-8 bytes, the library
// takes and returns UTF-16 text. The platform layer's decoder does the work.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorlib.h"

namespace cli {

using Text16 = std::basic_string<SorLibChar>;

// Empty result when the bytes are not well-formed UTF-8 (bad sequences, overlong forms,
// surrogate code points, values above U+10FFFF): such a path has no UTF-16 form.
std::optional<Text16> Utf8ToUtf16(std::string_view utf8);

// Reads up to the terminator or `capacity` units. Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(const SorLibChar *text, size_t capacity);

}  // namespace cli
