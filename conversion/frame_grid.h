// Positions on the 5 ms frame grid arrive as doubles computed from a score's numbers,
// which may be huge, negative or NaN. These helpers turn them into frame indices and
// pitches without any conversion that could be undefined.
#pragma once
#include <cmath>
#include <cstdint>

#include "platform/numbers.h"

namespace sorane {

// The frames first..last (already rounded grid positions, both included) that lie
// inside a track of `count` frames. False when none does or an end is NaN.
inline bool FramesInside(double first, double last, int32_t count, int32_t &lo, int32_t &hi) {
  if (std::isnan(first) || std::isnan(last) || count <= 0) return false;
  if (first < 0.0) first = 0.0;
  if (last > count - 1.0) last = count - 1.0;
  if (first > last) return false;
  lo = static_cast<int32_t>(first);
  hi = static_cast<int32_t>(last);
  return true;
}

// The same with each end first limited to count - 1 and then raised to 0, so that a
// stretch lying wholly outside the track still reaches its first or last frame.
inline bool FramesClamped(double first, double last, int32_t count, int32_t &lo, int32_t &hi) {
  if (std::isnan(first) || std::isnan(last) || count <= 0) return false;
  const double top = count - 1.0;
  first = first > top ? top : first;
  first = first < 0.0 ? 0.0 : first;
  last = last > top ? top : last;
  last = last < 0.0 ? 0.0 : last;
  if (first > last) return false;
  lo = static_cast<int32_t>(first);
  hi = static_cast<int32_t>(last);
  return true;
}

}  // namespace sorane
