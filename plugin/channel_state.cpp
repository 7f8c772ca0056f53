/*
 * Converts a score channel to and from the four bytes of the saved state, and to and from a
 * normalised parameter value. State transfers go through helpers that repeat partial reads or
 * writes until all four bytes have passed. The channel's range is checked on reading, before the
 * caller's variable is touched, while writing stores the number as given.
 */
#include "plugin/channel_state.h"

#include <cmath>

namespace sorane::plugin {

namespace {

// Streams may hand over fewer bytes than asked; keep going until all arrived or the
// stream stops giving.
bool ReadExactly(vst3::IBStream *stream, unsigned char *buffer, vst3::int32 size) {
  vst3::int32 done = 0;
  while (done < size) {
    vst3::int32 got = 0;
    if (stream->read(buffer + done, size - done, &got) != vst3::kResultOk) return false;
    // Success with nothing moved would loop forever, and a count above what was asked would push
    // done past the buffer.
    if (got <= 0 || got > size - done) return false;
    done += got;
  }
  return true;
}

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

}  // namespace

bool ReadChannelState(vst3::IBStream *stream, int32_t *channel) {
  if (!stream || !channel) return false;
  unsigned char bytes[4] = {};
  if (!ReadExactly(stream, bytes, 4)) return false;
  // Widened to unsigned before the shift: as a promoted int, a top byte of 0x80 or more would
  // overflow.
  uint32_t raw = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                 static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  int32_t value = static_cast<int32_t>(raw);
  if (value < 0 || value >= kChannelCount) return false;
  *channel = value;
  return true;
}

bool WriteChannelState(vst3::IBStream *stream, int32_t channel) {
  if (!stream) return false;
  uint32_t raw = static_cast<uint32_t>(channel);
  unsigned char bytes[4] = {static_cast<unsigned char>(raw), static_cast<unsigned char>(raw >> 8),
                            static_cast<unsigned char>(raw >> 16), static_cast<unsigned char>(raw >> 24)};
  return WriteExactly(stream, bytes, 4);
}

int32_t ChannelFromNormalized(double value) {
  if (std::isnan(value)) return -1;
  double scaled = value * 8.0;
  if (scaled < 0.0) return 0;
  // 1.0 scales to 8.0 and lands here as 7, while 3 / 7 scales to 3.43 and truncates to 3. Both
  // bounds precede the cast, which is undefined for values outside int32.
  if (scaled >= static_cast<double>(kChannelCount)) return kChannelCount - 1;
  return static_cast<int32_t>(std::trunc(scaled));
}

double NormalizedFromChannel(int32_t channel) {
  if (channel < 0) channel = 0;
  if (channel > kChannelCount - 1) channel = kChannelCount - 1;
  return static_cast<double>(channel) / static_cast<double>(kChannelCount - 1);
}

}  // namespace sorane::plugin
