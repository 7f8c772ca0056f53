#include "timecode.h"

#include <cstring>
#include <vector>

#include "system.h"

namespace cli {
namespace {

constexpr int32_t kDigitStep = kTimecodeAmplitude / 16;
constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kBytesPerFrame = kChannels * 2;
constexpr uint64_t kChunkFrames = 44100;

// Sample r (0..9) of the code frame whose sync names `position`.
int16_t CodeSample(uint32_t position, uint32_t r) {
  if (r == 0) return static_cast<int16_t>(-kTimecodeAmplitude);
  uint32_t digit = 0;
  if (r <= 8) {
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
    const uint32_t position = start + static_cast<uint32_t>(s - s % kTimecodeFrameLength);
    out[k] = CodeSample(position, static_cast<uint32_t>(s % kTimecodeFrameLength));
  }
}

TimecodeWrite WriteTimecodeWav(const std::string &path, uint32_t start, uint64_t frames,
                               const std::atomic<bool> &interrupted, std::string &error) {
  if (frames > kTimecodeMaxFrames) {
    error = "too many frames for one WAV file";
    return TimecodeWrite::kFailed;
  }
  FileBeside file;
  if (!file.Create(path, error)) return TimecodeWrite::kFailed;

  const uint32_t dataBytes = static_cast<uint32_t>(frames * kBytesPerFrame);
  unsigned char header[44];
  std::memcpy(header, "RIFF", 4);
  PutLe(header + 4, 36 + dataBytes, 4);
  std::memcpy(header + 8, "WAVEfmt ", 8);
  PutLe(header + 16, 16, 4);
  PutLe(header + 20, 1, 2);  // integer PCM
  PutLe(header + 22, kChannels, 2);
  PutLe(header + 24, kRate, 4);
  PutLe(header + 28, kRate * kBytesPerFrame, 4);
  PutLe(header + 32, kBytesPerFrame, 2);
  PutLe(header + 34, 16, 2);
  std::memcpy(header + 36, "data", 4);
  PutLe(header + 40, dataBytes, 4);
  if (!file.Write(header, sizeof header, error)) return TimecodeWrite::kFailed;

  std::vector<int16_t> code(kChunkFrames);
  std::vector<unsigned char> bytes(kChunkFrames * kBytesPerFrame);
  for (uint64_t done = 0; done < frames;) {
    if (interrupted) return TimecodeWrite::kInterrupted;
    const size_t n = static_cast<size_t>(frames - done < kChunkFrames ? frames - done : kChunkFrames);
    EncodeTimecode(start, done, code.data(), n);
    for (size_t k = 0; k < n; ++k) {
      const uint32_t v = static_cast<uint16_t>(code[k]);
      PutLe(&bytes[k * kBytesPerFrame], v, 2);
      PutLe(&bytes[k * kBytesPerFrame + 2], v, 2);
    }
    if (!file.Write(bytes.data(), n * kBytesPerFrame, error)) return TimecodeWrite::kFailed;
    done += n;
  }
  if (interrupted) return TimecodeWrite::kInterrupted;
  if (!file.Commit(error)) return TimecodeWrite::kFailed;
  return TimecodeWrite::kDone;
}

}  // namespace cli
