// The time code that the plug-in reads from its audio input, and the WAV file that
// carries it. One code frame is ten samples: a negative sync, eight 4-bit digits of the
// sync sample's project frame (least significant first) and a check digit, the digits
// as fractions of the sync's height. Frame after frame, so that any block of the host's
// longer than 19 samples holds one whole frame.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cli {

constexpr uint32_t kTimecodeFrameLength = 10;
// Half of full scale: a step of 1024 between digits, so every value is an exact 16-bit
// sample and the code survives a host gain down to about -54 dB.
constexpr int32_t kTimecodeAmplitude = 16384;

// The last project frame a code may name: the plug-in takes frames as signed 32-bit.
constexpr uint32_t kTimecodeLastFrame = 2147483647u;
// The most sample frames a 16-bit stereo WAV file holds (its sizes are 32-bit), in
// whole code frames.
constexpr uint64_t kTimecodeMaxFrames = (0xFFFFFFFFull - 36) / 4 / kTimecodeFrameLength * kTimecodeFrameLength;

// Writes `count` samples of the code whose first sync names project frame `start`,
// beginning `offset` samples into it.
void EncodeTimecode(uint32_t start, uint64_t offset, int16_t *out, size_t count);

enum class TimecodeWrite { kDone, kFailed, kInterrupted };

// The samples a code of `frames` 44,100 Hz frames takes at `rate`.
uint64_t TimecodeSamplesAt(uint64_t frames, uint32_t rate);

// Writes a 16-bit stereo WAV file of `frames` frames of code (at 44,100 Hz), the same on
// both channels, to a temporary file beside `path` and renames it to `path` once it is
// whole and on disk. At another `rate` the file is at that rate: the code converted to
// it as a quality converter would (the plug-in reads it so), its first sample where the
// code's first sync is. On failure (`error` then says why) or when `interrupted` turns
// true, the temporary file is removed and `path` is left as it was.
TimecodeWrite WriteTimecodeWav(const std::string &path, uint32_t start, uint64_t frames, uint32_t rate,
                               const std::atomic<bool> &interrupted, std::string &error);

}  // namespace cli
