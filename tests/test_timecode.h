// The plug-in's time code as a host track would carry it, for the tests and the fuzz
// target of its decoder. Header only, no GoogleTest.
#pragma once
#include <cstdint>

namespace testsupport {

// One code frame for `position` at `amplitude`, written at dst[0..9]: a negative sync,
// eight digits least significant first, then the check digit (its sum moved by
// checkOffset, to make a wrong one).
inline void WriteCodeFrame(float *dst, uint32_t position, float amplitude, int32_t checkOffset = 0) {
  dst[0] = -amplitude;
  uint32_t sum = 0;
  for (int j = 0; j < 8; ++j) {
    uint32_t d = (position >> (4 * j)) & 15u;
    dst[1 + j] = static_cast<float>(d) * amplitude / 16.0f;
    sum += d;
  }
  dst[9] = static_cast<float>((sum + checkOffset) % 16) * amplitude / 16.0f;
}

}  // namespace testsupport
