#include "audio/wave_reader.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/wave_file.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/text.h"

namespace {

int32_t BytesPerFrame(const WaveReader *reader) { return reader->bitsPerSample / 8 * reader->channels; }

// Fills the reader's description from the chunk walk, or says why the file is refused.
int32_t DescribeWave(WaveReader *reader, const WaveChunkInfo &info, int64_t fileSize) {
  if (!info.hasFormat || info.sampleRate < 1 || info.dataSize < 1 ||
      (info.channels != 1 && info.channels != 2) || (info.formatTag != 1 && info.formatTag != 3))
    return SORLIB_ERR_WAVE_FORMAT;
  // Refused here, before anything divides by the bit depth or sizes a cache by the rate.
  if (!IsSupportedWaveFormat(info.formatTag, info.bitsPerSample) || info.sampleRate > kMaxWaveSampleRate ||
      info.dataOffset > INT32_MAX)
    return SORLIB_ERR_WAVE_FORMAT;
  // A data chunk cut short by the end of the file holds what is there.
  int64_t size = info.dataSize;
  int64_t available = fileSize - info.dataOffset;
  if (size > available) size = available;
  if (size < 1) return SORLIB_ERR_WAVE_FORMAT;

  reader->sampleRate = info.sampleRate;
  reader->dataOffset = static_cast<int32_t>(info.dataOffset);
  reader->formatTag = info.formatTag;
  reader->bitsPerSample = info.bitsPerSample;
  reader->channels = info.channels;
  int64_t frames = size / BytesPerFrame(reader);
  if (frames < 1) return SORLIB_ERR_WAVE_FORMAT;  // less than one whole frame: no samples, as for empty data
  reader->dataFrames = frames > INT32_MAX ? INT32_MAX : static_cast<int32_t>(frames);
  reader->cacheFrames = 3 * reader->sampleRate;
  reader->cacheStart = 0;
  reader->cacheLength = 0;
  return SORLIB_OK;
}

bool InWindow(const WaveReader *reader, int32_t position, int32_t count) {
  int64_t start = reader->cacheStart;
  return position >= start && static_cast<int64_t>(position) + count <= start + reader->cacheLength;
}

// Reads `frames` frames from the open file's current position into the cache at window
// frame `at`, as stereo. A file that ends early leaves silence after what it held.
// False on a read error.
bool ReadFrames(const WaveReader *reader, std::FILE *file, int64_t at, int64_t frames) {
  const int32_t bytesPerFrame = BytesPerFrame(reader);
  uint8_t raw[16384];
  const int64_t piece = static_cast<int64_t>(sizeof raw) / bytesPerFrame;
  double *window = reader->cache + 2 * at;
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

// Moves the window so that it starts a quarter of a second before `position` and
// fills it. On failure the window is left empty, so that the next read tries again.
int32_t RefillWindow(WaveReader *reader, int32_t position) {
  reader->cacheLength = 0;
  int64_t start = static_cast<int64_t>(position) - reader->sampleRate / 4;
  if (start < INT32_MIN) start = INT32_MIN;
  reader->cacheStart = static_cast<int32_t>(start);

  const int64_t frames = reader->cacheFrames;
  int64_t lead = start < 0 ? -start : 0;
  if (lead > frames) lead = frames;
  int64_t first = start > 0 ? start : 0;
  int64_t n = frames - lead;
  if (first + n > reader->dataFrames) n = reader->dataFrames - first;
  if (n < 0) n = 0;

  std::memset(reader->cache, 0, sizeof(double) * 2 * static_cast<size_t>(lead));
  std::memset(reader->cache + 2 * (lead + n), 0, sizeof(double) * 2 * static_cast<size_t>(frames - lead - n));
  if (n > 0) {
    std::FILE *file = sorane::OpenFile(reader->filePath, "rb");
    if (!file) return SORLIB_ERR_WAVE_OPEN;
    int64_t offset = reader->dataOffset + first * BytesPerFrame(reader);
    bool ok = offset <= LONG_MAX && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
              ReadFrames(reader, file, lead, n);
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
  std::free(reader->cache);
  std::free(reader);
}
