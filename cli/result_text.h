// The library's result codes in words, for messages to the user.
#pragma once

#include <cstdint>

namespace cli {

// The code's name as the header spells it ("SORLIB_ERR_UST_OPEN"); "unknown" for a
// value the header does not define.
const char *ResultName(int32_t code);

// A plain-words explanation of the code, phrased to follow "because" or a colon: the
// library's own text.
const char *ResultText(int32_t code);

}  // namespace cli
