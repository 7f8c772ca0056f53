/*
 * Turns project frame numbers into 16-bit time code and writes it as a stereo PCM WAV file.
 * WriteTimecodeWav first puts out a header that already holds the final sizes, then encodes the
 * code chunk by chunk. At 44,100 Hz the samples are written directly; at another rate they pass
 * through a resampler, with silence fed before and after them, and are rounded and cut to the
 * promised length. Commit comes last, so a failure or interruption before it never reaches the
 * rename.
 */
#include "timecode.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "audio/resampler.h"
#include "system.h"

namespace cli {
namespace {

// 16384 / 16 = 1024, so the highest digit, 15, gives 15360 and stays below the sync's height.
constexpr int32_t kDigitStep = kTimecodeAmplitude / 16;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr uint64_t kChunkFrames = 44100;

// Sample r (0..9) of the code frame whose sync names `position`.
int16_t CodeSample(uint32_t position, uint32_t r) {
  // The sync is the only negative sample in a code frame, since digits run from 0 upwards.
  if (r == 0) return static_cast<int16_t>(-kTimecodeAmplitude);
  uint32_t digit = 0;
  if (r <= 8) {
    // For position 0x1234, r = 1 gives digit 4 (sample 4096) and r = 2 gives 3; the check digit is
    // 4 + 3 + 2 + 1 = 10.
    digit = (position >> (4 * (r - 1))) & 15u;
  } else {
    for (int j = 0; j < 8; ++j) digit += (position >> (4 * j)) & 15u;
    digit %= 16;
  }
  return static_cast<int16_t>(static_cast<int32_t>(digit) * kDigitStep);
}

void PutLe(unsigned char *p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

void EncodeTimecode(uint32_t start, uint64_t offset, int16_t *out, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const uint64_t s = offset + k;
    // Every sample of a code frame carries its sync's position: s = 23 gives start + 20 and r = 3.
    // Any offset works, even one inside a code frame.
    const uint32_t position = start + static_cast<uint32_t>(s - s % kTimecodeFrameLength);
    out[k] = CodeSample(position, static_cast<uint32_t>(s % kTimecodeFrameLength));
  }
}

// Rounds up: 10 frames at 48,000 Hz span 10.88 samples, so 11 are needed, numbers 0 to 10.
uint64_t TimecodeSamplesAt(uint64_t frames, uint32_t rate) {
  // The host samples whose time falls before the code's end.
  return (frames * rate + kRate - 1) / kRate;
}

TimecodeWrite WriteTimecodeWav(const std::string &path, uint32_t start, uint64_t frames, uint32_t rate,
                               const std::atomic<bool> &interrupted, std::string &error) {
  const uint64_t samples = TimecodeSamplesAt(frames, rate);
  if (samples > kTimecodeMaxFrames) {
    error = "too many frames for one WAV file";
    return TimecodeWrite::kFailed;
  }
  std::unique_ptr<audio::Resampler> converter;
  if (rate != kRate) {
    converter = audio::Resampler::Create(static_cast<int32_t>(kRate), static_cast<int32_t>(rate));
    if (!converter) {
      error = "no converter to that rate";
      return TimecodeWrite::kFailed;
    }
    // Output 0 at the code's first sync: the filter's window first full of the silence
    // before it.
    converter->Reset(0, 2 * int64_t{converter->LatencyInput()} - 1);
  }
  FileBeside file;
  if (!file.Create(path, error)) return TimecodeWrite::kFailed;

  // The limit checked above keeps this and the RIFF size within 32 bits.
  const uint32_t dataBytes = static_cast<uint32_t>(samples * kBytesPerFrame);
  unsigned char header[44];
  std::memcpy(header, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes, plus the data.
  PutLe(header + 4, 36 + dataBytes, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe(header + 16, 16, 4);
  PutLe(header + 20, 1, 2);  // integer PCM
  PutLe(header + 22, kChannels, 2);
  PutLe(header + 24, rate, 4);
  PutLe(header + 28, rate * kBytesPerFrame, 4);
  PutLe(header + 32, kBytesPerFrame, 2);
  PutLe(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLe(header + 40, dataBytes, 4);
  if (!file.Write(header, sizeof header, error)) return TimecodeWrite::kFailed;

  std::vector<int16_t> code(kChunkFrames);
  std::vector<float> in, out;
  if (converter) {
    in.resize(kChunkFrames);
    // The most outputs one chunk of input (or the filter's tail) completes.
    out.resize(static_cast<size_t>((kChunkFrames + 2 * converter->LatencyInput()) * rate / kRate + 4));
  }
  std::vector<unsigned char> bytes(out.size() > kChunkFrames ? out.size() * kBytesPerFrame : kChunkFrames * kBytesPerFrame);
  auto put = [&](const int16_t *values, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      // Going through uint16_t keeps the two's complement bits: -16384 becomes 0xC000, stored as
      // 00 C0.
      const uint32_t v = static_cast<uint16_t>(values[k]);
      PutLe(&bytes[k * kBytesPerFrame], v, 2);
      PutLe(&bytes[k * kBytesPerFrame + 2], v, 2);
    }
    return file.Write(bytes.data(), n * kBytesPerFrame, error);
  };
  // Converted samples rounded to 16 bits, up to the file's length.
  uint64_t written = 0;
  std::vector<int16_t> rounded(out.size());
  auto convert = [&](const float *x, size_t n) {
    size_t made = converter->Process(x, n, out.data());
    // The converter may complete more samples than the header promised; the surplus is dropped.
    if (made > samples - written) made = static_cast<size_t>(samples - written);
    for (size_t k = 0; k < made; ++k) {
      const float v = std::round(out[k]);
      // Limited before the cast, because a filter can overshoot its input and an out-of-range
      // float cast is undefined.
      rounded[k] = static_cast<int16_t>(v > 32767.0f ? 32767.0f : v < -32768.0f ? -32768.0f : v);
    }
    written += made;
    return put(rounded.data(), made);
  };
  if (converter) {
    // This count and the position given to Reset belong together; changing one alone would move
    // the first sync away from output 0.
    const std::vector<float> before(static_cast<size_t>(converter->LatencyInput() - 1), 0.0f);
    if (!convert(before.data(), before.size())) return TimecodeWrite::kFailed;
  }
  for (uint64_t done = 0; done < frames;) {
    // Polled once per chunk, so at most one second of code is encoded before an interrupt is
    // noticed.
    if (interrupted) return TimecodeWrite::kInterrupted;
    const size_t n = static_cast<size_t>(frames - done < kChunkFrames ? frames - done : kChunkFrames);
    EncodeTimecode(start, done, code.data(), n);
    if (!converter) {
      if (!put(code.data(), n)) return TimecodeWrite::kFailed;
    } else {
      // The floats keep the 16-bit scale, which is why convert rounds them without scaling.
      for (size_t k = 0; k < n; ++k) in[k] = code[k];
      if (!convert(in.data(), n)) return TimecodeWrite::kFailed;
    }
    done += n;
  }
  // The filter's tail: the code's last samples, then silence.
  if (converter) {
    const std::vector<float> after(static_cast<size_t>(2 * converter->LatencyInput()), 0.0f);
    if (!convert(after.data(), after.size())) return TimecodeWrite::kFailed;
  }
  // Catches an interrupt that came during the last chunk or the tail, before Commit replaces the
  // target.
  if (interrupted) return TimecodeWrite::kInterrupted;
  if (!file.Commit(error)) return TimecodeWrite::kFailed;
  return TimecodeWrite::kDone;
}

}  // namespace cli
