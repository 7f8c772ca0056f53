// The one thing an instance remembers: its score channel. Shared by processor and
// controller so that both read the saved state, and map the "ust Channel" parameter,
// in exactly the same way.
#pragma once

#include <cstdint>

#include "plugin/core/plugin_engine.h"
#include "plugin/vst3/base.h"

namespace sorane::plugin {

inline constexpr vst3::uint32 kChannelParamId = 0;

// The saved state: the channel as a 4-byte little-endian int32. Reading fails (false,
// channel untouched) on a null stream, a short or failing read, or a channel outside
// 0..7; writing fails unless all 4 bytes were written.
bool ReadChannelState(vst3::IBStream *stream, int32_t *channel);
bool WriteChannelState(vst3::IBStream *stream, int32_t channel);

// Normalised parameter value to channel: trunc(value * 8) kept in 0..7, so entry k's
// value k / 7 gives k. A NaN gives -1 (no channel).
int32_t ChannelFromNormalized(double value);
double NormalizedFromChannel(int32_t channel);

}  // namespace sorane::plugin
