// libFuzzer target for the two WAV readers: the accompaniment reader with its block
// windows, and the mono reader of the analysis. The first four bytes choose the
// windows and the mono read's frame limit; the rest is the file.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "analysis/wave_mono.h"
#include "audio/wave_reader.h"
#include "fuzz/fuzz_support.h"
#include "include/sorlib.h"

namespace {


constexpr size_t kHead = 4;

// Integer samples lie in -1..1; float samples are only kept finite, overs and all.
bool Sample(double v, bool isFloat) { return std::isfinite(v) && (isFloat || (v >= -1.0 && v <= 1.0)); }

struct Mono {
  int32_t rate = 0;
  int32_t length = 0;
  double *samples = nullptr;  // the whole file, or null
};

// Reads one window and checks it against the file: silence outside it, samples inside,
// and the same values the mono reader gave for the frames both hold.
void CheckWindow(WaveReader *reader, const Mono &mono, int64_t first64, int32_t count) {
  if (first64 < INT32_MIN) first64 = INT32_MIN;
  if (first64 > INT32_MAX) first64 = INT32_MAX;
  const int32_t first = static_cast<int32_t>(first64);
  const double *frames = reinterpret_cast<const double *>(1);
  const int32_t result = ReadWaveBlock(reader, &frames, first, count);
  if (result != SORLIB_OK) {
    Check(frames == nullptr);
    Check(result == SORLIB_ERR_INVALID_ARG || result == SORLIB_ERR_NO_MEMORY || result == SORLIB_ERR_WAVE_OPEN);
    Check(count >= 0 || result == SORLIB_ERR_INVALID_ARG);
    return;
  }
  Check(count >= 0 && frames != nullptr);
  for (int32_t j = 0; j < count; ++j) {
    const int64_t t = static_cast<int64_t>(first) + j;
    const double left = frames[2 * j], right = frames[2 * j + 1];
    if (t < 0 || t >= reader->dataFrames) {
      Check(left == 0.0 && right == 0.0);
      continue;
    }
    if (reader->sampleRate != 44100) {
      // Resampled to the track's rate: finite, and no longer the file's own values.
      Check(std::isfinite(left) || reader->formatTag == 3);
      Check(std::isfinite(right) || reader->formatTag == 3);
      continue;
    }
    Check(Sample(left, reader->formatTag == 3) && Sample(right, reader->formatTag == 3));
    if (!mono.samples || t >= mono.length) continue;
    const double m = mono.samples[t];
    if (reader->channels == 1) {
      Check(m == left && m == right);
    } else if (reader->formatTag == 3 && reader->bitsPerSample == 32) {
      // Single precision; a sum that overflows leaves only the demand of a finite mean.
      const float mean = (static_cast<float>(left) + static_cast<float>(right)) * 0.5f;
      Check(std::isfinite(mean) ? m == mean : std::isfinite(m));
    } else {
      const double mean = (left + right) * 0.5;
      Check(std::isfinite(mean) ? m == mean : std::isfinite(m));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead) return 0;
  fuzzsupport::InputFile input("wave-fuzz", ".wav", data + kHead, size - kHead);
  if (!input.ok()) return 0;

  // The mono reader: the query first, then a read with the chosen limit.
  Mono query;
  Check(ReadWaveMono(input.path(), &query.rate, &query.length, kWaveMonoQuery) == nullptr);
  Check(query.length >= 0 && (query.length == 0) == (query.rate == 0));
  static const uint32_t kLimits[] = {0, 1, 0xfffffffeu, kWaveMonoQuery};
  uint32_t limit = kLimits[data[0] % 4];
  if (data[0] >= 128) limit = data[0] - 127u;  // 1..128
  Mono mono;
  mono.samples = ReadWaveMono(input.path(), &mono.rate, &mono.length, limit);
  if (limit == kWaveMonoQuery) {
    Check(mono.samples == nullptr && mono.rate == query.rate && mono.length == query.length);
  } else if (!mono.samples) {
    Check(mono.rate == 0 && mono.length == 0 && query.length == 0);
  } else {
    const int64_t want = (limit == 0 || limit > static_cast<uint32_t>(query.length)) ? query.length : limit;
    Check(mono.rate == query.rate && mono.length == want);
    for (int32_t i = 0; i < mono.length; ++i) Check(std::isfinite(mono.samples[i]));
  }

  WaveReader *reader = reinterpret_cast<WaveReader *>(1);
  const int32_t result = OpenWaveReader(input.path(), &reader);
  if (result != SORLIB_OK) {
    Check(reader == nullptr);
    Check(result == SORLIB_ERR_WAVE_FORMAT || result == SORLIB_ERR_NO_MEMORY);
    // Both readers accept the same files, up to the accompaniment reader's rate limit.
    Check(query.length == 0 || query.rate > kMaxWaveSampleRate || query.rate < kMinWaveSampleRate ||
          result == SORLIB_ERR_NO_MEMORY);
  } else {
    Check(reader != nullptr);
    Check(reader->dataFrames >= 1 && reader->sampleRate >= kMinWaveSampleRate &&
          reader->sampleRate <= kMaxWaveSampleRate);
    Check(reader->channels == 1 || reader->channels == 2);
    Check(reader->cacheFrames == 3 * 44100);  // the window is three seconds of the track
    Check(query.rate == reader->sampleRate && query.length == reader->fileFrames);
    Check(reader->sampleRate != 44100 || reader->dataFrames == reader->fileFrames);

    const int64_t d = reader->dataFrames;
    const int32_t count = 1 + data[3] * 4;  // 1..1021
    const int64_t chosen = fuzzsupport::Le16s(data + 1);
    const int64_t windows[] = {-static_cast<int64_t>(count) - 7,  // wholly before the file
                               -3,                                // across its start
                               0,
                               chosen,
                               d - 2,                             // across its end
                               d + 1000,                          // wholly after it
                               INT32_MIN,
                               static_cast<int64_t>(INT32_MAX) - count + 1,
                               chosen};                           // again: from the cache
    // A file at another rate is resampled a whole window at a time, which under the
    // sanitizers costs about a second a window: one window there, the rest at 44,100 Hz.
    if (reader->sampleRate != 44100) {
      CheckWindow(reader, mono, chosen, count);
      FreeWaveReader(reader);
      std::free(mono.samples);
      return 0;
    }
    for (int64_t first : windows) CheckWindow(reader, mono, first, count);
    CheckWindow(reader, mono, chosen, 0);
    CheckWindow(reader, mono, 0, -1);
    CheckWindow(reader, mono, -reader->sampleRate, reader->cacheFrames);  // more than a window holds
    FreeWaveReader(reader);
  }
  std::free(mono.samples);
  return 0;
}
