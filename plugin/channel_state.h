// What an instance remembers and how its parameters map: the score channel, the bypass
// and the transport following. Shared by processor and controller so that both read the
// saved state, and map the parameters, in exactly the same way.
#pragma once

#include <cstdint>

#include "plugin/core/plugin_engine.h"
#include "plugin/vst3/base.h"

namespace sorane::plugin {

inline constexpr vst3::uint32 kChannelParamId = 0;
inline constexpr vst3::uint32 kBypassParamId = 1;
inline constexpr vst3::uint32 kFollowTransportParamId = 2;
inline constexpr vst3::uint32 kTransportOffsetParamId = 3;
inline constexpr int32_t kParameterCount = 4;

// The transport offset's range, either way: an hour of song.
inline constexpr double kOffsetRangeSeconds = 3600.0;

struct InstanceState {
  int32_t channel = 0;           // 0..7
  bool bypass = false;
  bool followTransport = false;  // sing at the host's position instead of the time code's
  double offsetSeconds = 0.0;    // added to the host's position, within the range above
};

// The saved state: the channel as a 4-byte little-endian int32, then, only when a
// setting differs from its default, the mark "Srn2", a little-endian uint32 of flags
// (bit 0 bypass, bit 1 follow transport) and the offset as a little-endian IEEE double.
// A state of the 4 bytes alone (as every earlier version wrote) leaves those settings at
// their defaults; bytes after the 4 that are not our extension are left unread.
// Reading fails (false, state untouched) on a null stream, a short or failing read of
// the 4 bytes, or a channel outside 0..7; writing fails unless every byte was written.
bool ReadInstanceState(vst3::IBStream *stream, InstanceState *state);
bool WriteInstanceState(vst3::IBStream *stream, const InstanceState &state);

// Normalised parameter value to channel: trunc(value * 8) kept in 0..7, so entry k's
// value k / 7 gives k. A NaN gives -1 (no channel).
int32_t ChannelFromNormalized(double value);
double NormalizedFromChannel(int32_t channel);

// The switches are on from 0.5 up; the offset runs linearly over its range (0.5 is 0 s).
// NaN is off and 0 s.
bool SwitchFromNormalized(double value);
double OffsetFromNormalized(double value);
double NormalizedFromOffset(double seconds);

}  // namespace sorane::plugin
