/*
 * Saves and restores an instance's settings and converts parameter values to and from the host's
 * normalised 0 to 1 range. Reading takes the channel first, then tries the optional extension,
 * which can only add settings and never makes the read fail. Both directions go through loops that
 * cope with partial transfers, and through byte-wise little-endian helpers, so the layout does not
 * depend on the machine.
 */
#include "plugin/channel_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sorane::plugin {

namespace {

// Streams may hand over fewer bytes than asked; keep going until all arrived or the
// stream stops giving. The count of bytes read.
vst3::int32 ReadUpTo(vst3::IBStream *stream, unsigned char *buffer, vst3::int32 size) {
  vst3::int32 done = 0;
  while (done < size) {
    vst3::int32 got = 0;
    if (stream->read(buffer + done, size - done, &got) != vst3::kResultOk) break;
    // A count of zero would loop forever, and one above what was asked would carry `done` past the
    // buffer.
    if (got <= 0 || got > size - done) break;
    done += got;
  }
  return done;
}

// Unlike ReadUpTo, a transfer that stops early is a failure here, though the bytes already written
// stay in the stream.
bool WriteExactly(vst3::IBStream *stream, unsigned char *buffer, vst3::int32 size) {
  vst3::int32 done = 0;
  while (done < size) {
    vst3::int32 put = 0;
    if (stream->write(buffer + done, size - done, &put) != vst3::kResultOk) return false;
    if (put <= 0 || put > size - done) return false;
    done += put;
  }
  return true;
}

constexpr char kExtensionMark[4] = {'S', 'r', 'n', '2'};
constexpr vst3::int32 kExtensionBytes = 16;

// Widened before shifting, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t Le32(const unsigned char *b) {
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
         static_cast<uint32_t>(b[3]) << 24;
}

void PutLe32(unsigned char *b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The extension after the channel, if the stream holds exactly ours; else the defaults,
// and the stream back where the 4 bytes ended.
void ReadExtension(vst3::IBStream *stream, InstanceState &state) {
  // Taken before any byte is read; without a known position the stream cannot be put back.
  vst3::int64 before = 0;
  bool canReturn = stream->tell(&before) == vst3::kResultOk;
  unsigned char bytes[kExtensionBytes] = {};
  vst3::int32 done = ReadUpTo(stream, bytes, kExtensionBytes);
  if (done == kExtensionBytes && std::memcmp(bytes, kExtensionMark, 4) == 0) {
    uint32_t flags = Le32(bytes + 4);
    uint64_t raw = static_cast<uint64_t>(Le32(bytes + 8)) | static_cast<uint64_t>(Le32(bytes + 12)) << 32;
    double offset = 0.0;
    std::memcpy(&offset, &raw, sizeof offset);
    // A NaN or infinite offset rejects the whole extension, flags included; nothing has been
    // assigned yet, so the defaults stand.
    if (std::isfinite(offset)) {
      state.bypass = (flags & 1u) != 0;
      state.followTransport = (flags & 2u) != 0;
      state.offsetSeconds = std::clamp(offset, -kOffsetRangeSeconds, kOffsetRangeSeconds);
      return;
    }
  }
  // Not ours: whatever follows belongs to someone else.
  if (done > 0 && canReturn) stream->seek(before, vst3::kIBSeekSet, nullptr);
}

}  // namespace

bool ReadInstanceState(vst3::IBStream *stream, InstanceState *state) {
  if (!stream || !state) return false;
  unsigned char bytes[4] = {};
  if (ReadUpTo(stream, bytes, 4) != 4) return false;
  int32_t value = static_cast<int32_t>(Le32(bytes));
  if (value < 0 || value >= kChannelCount) return false;
  // Filled aside and copied at the end, so that a refused channel leaves the caller's state as it
  // was.
  InstanceState read;
  read.channel = value;
  ReadExtension(stream, read);
  *state = read;
  return true;
}

bool WriteInstanceState(vst3::IBStream *stream, const InstanceState &state) {
  if (!stream) return false;
  unsigned char bytes[4 + kExtensionBytes] = {};
  PutLe32(bytes, static_cast<uint32_t>(state.channel));
  const InstanceState defaults;
  // With all three at their defaults only the 4 channel bytes go out; otherwise 20 do.
  bool extended = state.bypass != defaults.bypass || state.followTransport != defaults.followTransport ||
                  state.offsetSeconds != defaults.offsetSeconds;
  if (extended) {
    std::memcpy(bytes + 4, kExtensionMark, 4);
    PutLe32(bytes + 8, (state.bypass ? 1u : 0u) | (state.followTransport ? 2u : 0u));
    uint64_t raw = 0;
    std::memcpy(&raw, &state.offsetSeconds, sizeof raw);
    PutLe32(bytes + 12, static_cast<uint32_t>(raw));
    // Low half first, as ReadExtension joins them: its offsets 8 and 12 are 12 and 16 here, after
    // the channel.
    PutLe32(bytes + 16, static_cast<uint32_t>(raw >> 32));
  }
  return WriteExactly(stream, bytes, extended ? 4 + kExtensionBytes : 4);
}

int32_t ChannelFromNormalized(double value) {
  if (std::isnan(value)) return -1;
  double scaled = value * 8.0;
  if (scaled < 0.0) return 0;
  // 1.0 scales to 8 and is held at 7. Testing the range before the cast also keeps infinities away
  // from it.
  if (scaled >= static_cast<double>(kChannelCount)) return kChannelCount - 1;
  return static_cast<int32_t>(std::trunc(scaled));
}

// NaN compares false and so reads as off.
bool SwitchFromNormalized(double value) { return value >= 0.5; }

double OffsetFromNormalized(double value) {
  if (std::isnan(value)) return 0.0;
  value = std::clamp(value, 0.0, 1.0);
  // For example, 0.75 gives -3600 + 7200 * 0.75 = 1800 s.
  return -kOffsetRangeSeconds + 2.0 * kOffsetRangeSeconds * value;
}

double NormalizedFromOffset(double seconds) {
  if (std::isnan(seconds)) return 0.5;
  seconds = std::clamp(seconds, -kOffsetRangeSeconds, kOffsetRangeSeconds);
  return (seconds + kOffsetRangeSeconds) / (2.0 * kOffsetRangeSeconds);
}

// Channels outside the range are pulled to its ends; channel 3 gives 3 / 7, about 0.43, which
// ChannelFromNormalized scales to 3.43 and cuts back to 3.
double NormalizedFromChannel(int32_t channel) {
  if (channel < 0) channel = 0;
  if (channel > kChannelCount - 1) channel = kChannelCount - 1;
  return static_cast<double>(channel) / static_cast<double>(kChannelCount - 1);
}

}  // namespace sorane::plugin

