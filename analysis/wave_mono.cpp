#include "analysis/wave_mono.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/wave_file.h"
#include "include/sorlib.h"
#include "platform/path.h"

namespace {

// The mean of two finite samples. Near the top of the range their sum overflows where
// their halves do not; only then are the halves added, so every other mean is unchanged.
float Mean(float a, float b) {
  // For a = b = 3e38 the float sum is infinite, while the halves add up to 3e38.
  float m = (a + b) * 0.5f;
  return std::isfinite(m) ? m : a * 0.5f + b * 0.5f;
}
double Mean(double a, double b) {
  double m = (a + b) * 0.5;
  return std::isfinite(m) ? m : a * 0.5 + b * 0.5;
}

}  // namespace

double *ReadWaveMono(const char16_t *path, int32_t *rate, int32_t *length, uint32_t maxFrames) {
  int32_t dummyRate, dummyLength;
  if (!rate) rate = &dummyRate;
  if (!length) length = &dummyLength;
  *rate = 0;
  *length = 0;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return nullptr;
  WaveChunkInfo info;
  int64_t fileSize = WaveFileSize(file);
  if (WalkWaveChunks(file, &info) != SORLIB_OK || !info.hasFormat || (info.channels != 1 && info.channels != 2) ||
      info.sampleRate < 1 || info.dataSize < 1 || !IsSupportedWaveFormat(info.formatTag, info.bitsPerSample)) {
    std::fclose(file);
    return nullptr;
  }
  const int64_t block = info.bitsPerSample / 8 * info.channels;
  // A stated size beyond the end of the file is not believed: the frames are those present.
  int64_t available = fileSize - info.dataOffset;
  if (available > static_cast<int64_t>(info.dataSize)) available = info.dataSize;
  int64_t frames = available > 0 ? available / block : 0;
  if (frames > 0x7fffffff) frames = 0x7fffffff;
  if (frames < 1) {
    std::fclose(file);
    return nullptr;
  }
  if (maxFrames == kWaveMonoQuery) {
    std::fclose(file);
    *rate = info.sampleRate;
    *length = static_cast<int32_t>(frames);
    return nullptr;
  }

  int64_t n = (maxFrames == 0 || maxFrames > frames) ? frames : static_cast<int64_t>(maxFrames);
  double *out = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(n)));
  std::vector<uint8_t> raw;
  std::vector<double> decoded;
  constexpr int64_t kChunkFrames = 65536;
  try {
    raw.resize(static_cast<size_t>(kChunkFrames * block));
    decoded.resize(static_cast<size_t>(kChunkFrames * info.channels));
  } catch (const std::bad_alloc &) {
    std::free(out);
    out = nullptr;
  }
  if (!out) {
    // Told from a file that cannot be read by the rate and length it keeps.
    std::fclose(file);
    *rate = info.sampleRate;
    *length = static_cast<int32_t>(n);
    return nullptr;
  }
  if (std::fseek(file, static_cast<long>(info.dataOffset), SEEK_SET) != 0) {
    std::fclose(file);
    std::free(out);
    return nullptr;
  }
  int64_t done = 0;
  while (done < n) {
    int64_t want = n - done < kChunkFrames ? n - done : kChunkFrames;
    int64_t got = static_cast<int64_t>(std::fread(raw.data(), 1, static_cast<size_t>(want * block), file)) / block;
    if (got < 1) break;
    DecodeSamples(raw.data(), decoded.data(), info.formatTag, info.bitsPerSample, info.channels,
                  static_cast<int32_t>(got));
    double *dst = out + done;
    if (info.channels == 1) {
      for (int64_t i = 0; i < got; ++i) dst[i] = decoded[i];
    } else if (info.formatTag == 3 && info.bitsPerSample == 32) {
      // Single-precision data is mixed in single precision.
      for (int64_t i = 0; i < got; ++i)
        dst[i] = Mean(static_cast<float>(decoded[2 * i]), static_cast<float>(decoded[2 * i + 1]));
    } else {
      for (int64_t i = 0; i < got; ++i) dst[i] = Mean(decoded[2 * i], decoded[2 * i + 1]);
    }
    done += got;
    if (got < want) break;
  }
  std::fclose(file);
  if (done < 1) {
    std::free(out);
    return nullptr;
  }
  *rate = info.sampleRate;
  *length = static_cast<int32_t>(done);
  return out;
}
