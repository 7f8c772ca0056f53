#include "audio/wave_reader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numeric>
#include <vector>

#include "audio/resampler.h"
#include "audio/wave_file.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

constexpr int32_t kTrackRate = 44100;

int32_t BytesPerFrame(const WaveReader *reader) { return reader->bitsPerSample / 8 * reader->channels; }

// Fills the reader's description from the chunk walk, or says why the file is refused.
int32_t DescribeWave(WaveReader *reader, const WaveChunkInfo &info, int64_t fileSize) {
  if (!info.hasFormat || info.sampleRate < 1 || info.dataSize < 1 ||
      (info.channels != 1 && info.channels != 2) || (info.formatTag != 1 && info.formatTag != 3))
    return SORLIB_ERR_WAVE_FORMAT;
  // Refused here, before anything divides by the bit depth or sizes a cache by the rate.
  if (!IsSupportedWaveFormat(info.formatTag, info.bitsPerSample) || info.sampleRate > kMaxWaveSampleRate ||
      info.sampleRate < kMinWaveSampleRate ||
      info.dataOffset > INT32_MAX)
    return SORLIB_ERR_WAVE_FORMAT;
  // A data chunk cut short by the end of the file holds what is there.
  int64_t size = info.dataSize;
  int64_t available = fileSize - info.dataOffset;
  if (size > available) size = available;
  if (size < 1) return SORLIB_ERR_WAVE_FORMAT;

  reader->sampleRate = info.sampleRate;
  if (info.sampleRate != kTrackRate) {
    for (audio::Resampler *&r : reader->resampler) {
      r = audio::Resampler::Create(info.sampleRate, kTrackRate).release();
      if (!r) return SORLIB_ERR_NO_MEMORY;
    }
  }
  reader->dataOffset = static_cast<int32_t>(info.dataOffset);
  reader->formatTag = info.formatTag;
  reader->bitsPerSample = info.bitsPerSample;
  reader->channels = info.channels;
  int64_t frames = size / BytesPerFrame(reader);
  if (frames < 1) return SORLIB_ERR_WAVE_FORMAT;  // less than one whole frame: no samples, as for empty data
  reader->fileFrames = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
  // Track frame n stands for file frame n * rate / 44100: the frames before the end.
  const int64_t trackFrames = (int64_t{reader->fileFrames} * kTrackRate + reader->sampleRate - 1) / reader->sampleRate;
  reader->dataFrames = trackFrames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(trackFrames);
  reader->cacheFrames = 3 * kTrackRate;
  reader->cacheStart = 0;
  reader->cacheLength = 0;
  return SORLIB_OK;
}

bool InWindow(const WaveReader *reader, int32_t position, int32_t count) {
  int64_t start = reader->cacheStart;
  return position >= start && static_cast<int64_t>(position) + count <= start + reader->cacheLength;
}

// Reads `frames` frames from the open file's current position into `window`, as
// stereo. A file that ends early leaves silence after what it held.
// False on a read error.
bool ReadFrames(const WaveReader *reader, std::FILE *file, double *window, int64_t frames) {
  const int32_t bytesPerFrame = BytesPerFrame(reader);
  uint8_t raw[16384];
  const int64_t piece = static_cast<int64_t>(sizeof raw) / bytesPerFrame;
  int64_t done = 0;
  while (done < frames) {
    int64_t want = frames - done < piece ? frames - done : piece;
    size_t got = std::fread(raw, 1, static_cast<size_t>(want * bytesPerFrame), file);
    int64_t whole = static_cast<int64_t>(got) / bytesPerFrame;
    double *dst = window + 2 * done;
    DecodeSamples(raw, dst, reader->formatTag, reader->bitsPerSample, reader->channels,
                  static_cast<int32_t>(whole));
    if (reader->channels == 1) {
      // The mono values sit in the first half of the piece; spread them from the back
      // so that none is overwritten before it is copied.
      for (int64_t k = whole - 1; k >= 0; --k) {
        double v = dst[k];
        dst[2 * k] = v;
        dst[2 * k + 1] = v;
      }
    }
    done += whole;
    if (whole < want) {
      if (std::ferror(file)) return false;
      std::memset(window + 2 * done, 0, sizeof(double) * 2 * static_cast<size_t>(frames - done));
      break;
    }
  }
  return true;
}

int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Fills the window of a file at another rate from track frame `start`, a whole number
// of ratio periods (`up` track frames, `down` file frames) from frame 0 so that its
// frames fall on file frames exactly. The filters start a few periods early and those
// outputs are dropped, so that the first frame kept has its whole filter of the file.
int32_t RefillResampled(WaveReader *reader, int64_t start) {
  audio::Resampler &left = *reader->resampler[0], &right = *reader->resampler[1];
  const int64_t g = std::gcd(int64_t{reader->sampleRate}, int64_t{kTrackRate});
  const int64_t up = kTrackRate / g, down = reader->sampleRate / g;
  const int64_t latency = left.LatencyInput();
  const int64_t periods = (2 * latency + down) / down;
  const int64_t drop = periods * up;
  // Output n of the filters is stream frame n * down / up - latency.
  int64_t next = start / up * down + latency - periods * down;  // the stream's first file frame
  left.Reset();
  right.Reset();
  int64_t needed = static_cast<int64_t>(left.InputFor(static_cast<size_t>(drop + reader->cacheFrames)));

  std::FILE *file = nullptr;
  // File frames taken at a time: at most 4096, and no more than make about 4096 track
  // frames, so that a file of a very low rate does not make a huge output buffer.
  const int64_t kPiece = std::clamp<int64_t>(4096 * down / up, 1, 4096);
  std::vector<double> stereo, in[2], out[2];
  try {
    stereo.resize(2 * kPiece);
    for (int c = 0; c < 2; ++c) {
      in[c].resize(kPiece);
      out[c].resize(left.OutputFor(kPiece) + 1);
    }
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }
  int64_t produced = 0;  // outputs so far, dropped ones included
  int32_t result = SORLIB_OK;
  while (needed > 0 && result == SORLIB_OK) {
    const int64_t count = needed < kPiece ? needed : kPiece;
    // File frames [next, next + count): zeros outside the file.
    std::fill(stereo.begin(), stereo.begin() + 2 * count, 0.0);
    int64_t from = next < 0 ? 0 : next, to = next + count;
    if (to > reader->fileFrames) to = reader->fileFrames;
    if (from < to) {
      if (!file) file = sorane::OpenFile(reader->filePath, "rb");
      const int64_t offset = reader->dataOffset + from * BytesPerFrame(reader);
      if (!file || offset > LONG_MAX || std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0 ||
          !ReadFrames(reader, file, stereo.data() + 2 * (from - next), to - from)) {
        result = SORLIB_ERR_WAVE_OPEN;
        break;
      }
    }
    for (int64_t k = 0; k < count; ++k) {
      in[0][static_cast<size_t>(k)] = stereo[static_cast<size_t>(2 * k)];
      in[1][static_cast<size_t>(k)] = stereo[static_cast<size_t>(2 * k + 1)];
    }
    const size_t made = left.Process(in[0].data(), static_cast<size_t>(count), out[0].data());
    right.Process(in[1].data(), static_cast<size_t>(count), out[1].data());
    for (size_t k = 0; k < made; ++k, ++produced) {
      const int64_t at = produced - drop;
      if (at < 0 || at >= reader->cacheFrames) continue;
      reader->cache[2 * at] = out[0][k];
      reader->cache[2 * at + 1] = out[1][k];
    }
    next += count;
    needed -= count;
  }
  if (file) std::fclose(file);
  if (result != SORLIB_OK) return result;
  // Past the file's end the track is silent, whatever the filters still ring with.
  for (int64_t at = 0; at < reader->cacheFrames; ++at)
    if (start + at >= reader->dataFrames || start + at < 0) reader->cache[2 * at] = reader->cache[2 * at + 1] = 0.0;
  return SORLIB_OK;
}

// Moves the window so that it starts a quarter of a second before `position` and
// fills it. On failure the window is left empty, so that the next read tries again.
int32_t RefillWindow(WaveReader *reader, int32_t position) {
  reader->cacheLength = 0;
  int64_t start = static_cast<int64_t>(position) - kTrackRate / 4;
  if (reader->resampler[0]) {
    const int64_t up = kTrackRate / std::gcd(int64_t{reader->sampleRate}, int64_t{kTrackRate});
    start = FloorDiv(start, up) * up;
    if (start < INT32_MIN) start += (INT32_MIN - start + up - 1) / up * up;
    reader->cacheStart = static_cast<int32_t>(start);
    int32_t result = RefillResampled(reader, start);
    if (result != SORLIB_OK) return result;
    reader->cacheLength = reader->cacheFrames;
    return SORLIB_OK;
  }
  if (start < INT32_MIN) start = INT32_MIN;
  reader->cacheStart = static_cast<int32_t>(start);

  const int64_t frames = reader->cacheFrames;
  int64_t lead = start < 0 ? -start : 0;
  if (lead > frames) lead = frames;
  int64_t first = start > 0 ? start : 0;
  int64_t n = frames - lead;
  if (first + n > reader->fileFrames) n = reader->fileFrames - first;
  if (n < 0) n = 0;

  std::memset(reader->cache, 0, sizeof(double) * 2 * static_cast<size_t>(lead));
  std::memset(reader->cache + 2 * (lead + n), 0, sizeof(double) * 2 * static_cast<size_t>(frames - lead - n));
  if (n > 0) {
    std::FILE *file = sorane::OpenFile(reader->filePath, "rb");
    if (!file) return SORLIB_ERR_WAVE_OPEN;
    int64_t offset = reader->dataOffset + first * BytesPerFrame(reader);
    bool ok = offset <= LONG_MAX && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
              ReadFrames(reader, file, reader->cache + 2 * lead, n);
    std::fclose(file);
    if (!ok) return SORLIB_ERR_WAVE_OPEN;
  }
  reader->cacheLength = reader->cacheFrames;
  return SORLIB_OK;
}

}  // namespace

int32_t OpenWaveReader(const char16_t *path, WaveReader **out) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  *out = nullptr;
  if (!path) return SORLIB_ERR_INVALID_ARG;
  // Every refill opens the file again by the stored name: a path too long to store could
  // not be reopened, and its cut form may name another file.
  if (sorane::U16Length(path) >= sizeof(WaveReader::filePath) / sizeof(char16_t)) return SORLIB_ERR_WAVE_OPEN;
  WaveReader *reader = static_cast<WaveReader *>(std::calloc(1, sizeof(WaveReader)));
  if (!reader) return SORLIB_ERR_NO_MEMORY;
  sorane::U16Copy(reader->filePath, path);

  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) {
    FreeWaveReader(reader);
    return SORLIB_ERR_WAVE_OPEN;
  }
  WaveChunkInfo info;
  int32_t result = WalkWaveChunks(file, &info);
  int64_t fileSize = WaveFileSize(file);
  std::fclose(file);
  if (result == SORLIB_OK) result = DescribeWave(reader, info, fileSize);
  if (result != SORLIB_OK) {
    FreeWaveReader(reader);
    return result;
  }
  *out = reader;
  return SORLIB_OK;
}

int32_t ReadWaveBlock(WaveReader *reader, const double **out, int32_t first, int32_t count) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  *out = nullptr;
  if (!reader || count < 0) return SORLIB_ERR_INVALID_ARG;
  if (!reader->cache) {
    reader->cache = static_cast<double *>(std::calloc(2 * static_cast<size_t>(reader->cacheFrames), sizeof(double)));
    if (!reader->cache) return SORLIB_ERR_NO_MEMORY;
  }
  if (!InWindow(reader, first, count)) {
    int32_t result = RefillWindow(reader, first);
    if (result != SORLIB_OK) return result;
    // The window reaches only a quarter of a second less than its length past the request.
    if (!InWindow(reader, first, count)) return SORLIB_ERR_INVALID_ARG;
  }
  *out = reader->cache + 2 * (static_cast<int64_t>(first) - reader->cacheStart);
  return SORLIB_OK;
}

void FreeWaveReader(WaveReader *reader) {
  if (!reader) return;
  for (audio::Resampler *r : reader->resampler) delete r;
  std::free(reader->cache);
  std::free(reader);
}
