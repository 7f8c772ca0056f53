#include "analysis/analysis_file.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analysis/analysis_sample.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/temporary_files.h"
#include "platform/text.h"

namespace {

const char kMagic[4] = {'S', 'o', 'F', 'r'};

void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutF64(uint8_t *p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
}
uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
double GetF64(const uint8_t *p) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p[i]) << (8 * i);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

bool IsValidFftSize(int32_t f) { return f >= 64 && (f & (f - 1)) == 0; }

using Header = AnalysisFileHeader;

// Reads and judges the header of an open file: magic, version, a sample rate and frame
// period an analysis can have written (a rate of 0 would silence the note), and whether
// the file's length is the one its frame count and FFT size call for.
int32_t ReadHeader(std::FILE *file, Header *header) {
  uint8_t h[kAnalysisHeaderSize];
  if (std::fread(h, 1, sizeof h, file) != sizeof h) return SORLIB_ERR_ANALYSIS_FORMAT;
  if (std::memcmp(h, kMagic, 4) != 0 || GetU32(h + 4) != kAnalysisVersion) return SORLIB_ERR_ANALYSIS_FORMAT;
  header->frames = static_cast<int32_t>(GetU32(h + 8));
  header->sampleRate = static_cast<int32_t>(GetU32(h + 12));
  header->fftSize = static_cast<int32_t>(GetU32(h + 16));
  header->aperiodicityKind = static_cast<int32_t>(GetU32(h + 20));
  header->framePeriod = GetF64(h + 24);
  if (header->frames < 1 || !IsValidFftSize(header->fftSize)) return SORLIB_ERR_ANALYSIS_FORMAT;
  if (header->sampleRate < kAnalysisMinRate || header->sampleRate > kAnalysisMaxRate) return SORLIB_ERR_ANALYSIS_FORMAT;
  if (!(header->framePeriod > 0.0 && header->framePeriod <= 1000.0)) return SORLIB_ERR_ANALYSIS_FORMAT;
  if (std::fseek(file, 0, SEEK_END) != 0) return SORLIB_ERR_ANALYSIS_FORMAT;
  long size = std::ftell(file);
  if (size < 0 || static_cast<int64_t>(size) != AnalysisFileSize(header->frames, header->fftSize))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  return SORLIB_OK;
}

bool WriteAll(std::FILE *file, const void *data, size_t bytes) {
  return std::fwrite(data, 1, bytes, file) == bytes;
}

bool WriteRows(std::FILE *file, const double *const *rows, int32_t frames, int32_t bins, uint8_t *buffer) {
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t k = 0; k < bins; ++k) {
      uint16_t q = QuantiseAnalysisValue(rows[i][k]);
      buffer[2 * k] = static_cast<uint8_t>(q);
      buffer[2 * k + 1] = static_cast<uint8_t>(q >> 8);
    }
    if (!WriteAll(file, buffer, 2 * static_cast<size_t>(bins))) return false;
  }
  return true;
}

// Reads rows first..end-1 of one uint16 block starting at `blockOffset` into freshly
// allocated float rows, adding `floor` so that a stored 0 never reads as zero.
int32_t ReadRows(std::FILE *file, int64_t blockOffset, int32_t first, int32_t end, int32_t bins, double floor,
                 float **rows, std::vector<uint8_t> &raw) {
  int64_t rowBytes = 2 * static_cast<int64_t>(bins);
  if (std::fseek(file, static_cast<long>(blockOffset + first * rowBytes), SEEK_SET) != 0)
    return SORLIB_ERR_ANALYSIS_FORMAT;
  size_t bytes = static_cast<size_t>((end - first) * rowBytes);
  if (std::fread(raw.data(), 1, bytes, file) != bytes) return SORLIB_ERR_ANALYSIS_FORMAT;
  for (int32_t i = first; i < end; ++i) {
    const uint8_t *p = raw.data() + (i - first) * rowBytes;
    float *row = rows[i];
    for (int32_t k = 0; k < bins; ++k) {
      unsigned q = static_cast<unsigned>(p[2 * k]) | static_cast<unsigned>(p[2 * k + 1]) << 8;
      row[k] = AnalysisStoredValue(q, floor);
    }
  }
  return SORLIB_OK;
}

}  // namespace

int64_t AnalysisFileSize(int32_t frames, int32_t fftSize) {
  int64_t n = frames, bins = fftSize / 2 + 1;
  return kAnalysisHeaderSize + 8 * n + 4 * n * bins;
}

uint16_t QuantiseAnalysisValue(double value) {
  double scaled = value * 65536.0 + 0.5;
  if (scaled >= 65535.0) return 65535;
  // Both kinds of value are positive; a negative or NaN one (never produced by the
  // analysis) is stored as 0 rather than converted out of range.
  if (!(scaled >= 0.0)) return 0;
  return static_cast<uint16_t>(std::trunc(scaled));
}

int32_t WriteAnalysisFile(const char16_t *path, int32_t sampleRate, double framePeriod, int32_t frameCount,
                          int32_t fftSize, const double *f0, const double *const *envelope,
                          const double *const *aperiodicity) {
  if (!path || !f0 || !envelope || !aperiodicity || frameCount < 1 || !IsValidFftSize(fftSize))
    return SORLIB_ERR_INVALID_ARG;
  for (int32_t i = 0; i < frameCount; ++i)
    if (!envelope[i] || !aperiodicity[i]) return SORLIB_ERR_INVALID_ARG;
  const int32_t bins = fftSize / 2 + 1;
  std::vector<uint8_t> buffer;
  std::u16string temp;
  try {
    buffer.resize(2 * static_cast<size_t>(bins) > static_cast<size_t>(kAnalysisHeaderSize)
                      ? 2 * static_cast<size_t>(bins)
                      : static_cast<size_t>(kAnalysisHeaderSize));
    temp = sorane::TemporaryNameBeside(path, kAnalysisTemporarySuffix);
  } catch (...) {
    return SORLIB_ERR_NO_MEMORY;
  }

  std::FILE *file = sorane::OpenFile(temp.c_str(), "wb");
  if (!file) return SORLIB_ERR_ANALYSIS_CREATE;

  uint8_t header[kAnalysisHeaderSize] = {};
  std::memcpy(header, kMagic, 4);
  PutU32(header + 4, kAnalysisVersion);
  PutU32(header + 8, static_cast<uint32_t>(frameCount));
  PutU32(header + 12, static_cast<uint32_t>(sampleRate));
  PutU32(header + 16, static_cast<uint32_t>(fftSize));
  PutU32(header + 20, static_cast<uint32_t>(kAnalysisAmplitudeRatio));
  PutF64(header + 24, framePeriod);
  bool ok = WriteAll(file, header, sizeof header);
  for (int32_t i = 0; ok && i < frameCount; ++i) {
    uint8_t value[8];
    PutF64(value, f0[i]);
    ok = WriteAll(file, value, 8);
  }
  ok = ok && WriteRows(file, envelope, frameCount, bins, buffer.data());
  ok = ok && WriteRows(file, aperiodicity, frameCount, bins, buffer.data());
  // Buffered bytes may only fail to reach the disk at close.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    sorane::RemoveFile(temp.c_str());
    return SORLIB_ERR_ANALYSIS_WRITE;
  }
  if (!sorane::RenameFile(temp.c_str(), path)) {
    sorane::RemoveFile(temp.c_str());
    return SORLIB_ERR_ANALYSIS_CREATE;
  }
  return SORLIB_OK;
}

int32_t CheckAnalysisFile(const char16_t *path, AnalysisFileHeader *out) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  Header header;
  int32_t result = ReadHeader(file, &header);
  std::fclose(file);
  if (result == SORLIB_OK && out) *out = header;
  return result;
}

int32_t CheckAnalysisValues(const char16_t *path, double f0Floor, double f0Ceil) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  Header header{};
  int32_t result = ReadHeader(file, &header);
  const int32_t n = header.frames;
  const size_t bins = static_cast<size_t>(header.fftSize / 2 + 1);
  std::vector<uint8_t> raw;
  if (result == SORLIB_OK) {
    try {
      raw.resize(8 * static_cast<size_t>(n) > 2 * bins ? 8 * static_cast<size_t>(n) : 2 * bins);
    } catch (...) {
      result = SORLIB_ERR_NO_MEMORY;
    }
  }
  if (result == SORLIB_OK && (std::fseek(file, kAnalysisHeaderSize, SEEK_SET) != 0 ||
                              std::fread(raw.data(), 8, static_cast<size_t>(n), file) != static_cast<size_t>(n)))
    result = SORLIB_ERR_ANALYSIS_FORMAT;
  for (int32_t i = 0; result == SORLIB_OK && i < n; ++i) {
    const double f0 = GetF64(raw.data() + 8 * i);
    if (!(f0 == 0.0 || (f0 >= f0Floor && f0 <= f0Ceil))) result = SORLIB_ERR_ANALYSIS_FORMAT;
  }
  for (int32_t i = 0; result == SORLIB_OK && i < n; ++i) {
    if (std::fread(raw.data(), 2, bins, file) != bins) {
      result = SORLIB_ERR_ANALYSIS_FORMAT;
      break;
    }
    bool saturated = true;
    for (size_t k = 0; saturated && k < 2 * bins; ++k) saturated = raw[k] == 0xFF;
    if (saturated) result = SORLIB_ERR_ANALYSIS_FORMAT;
  }
  std::fclose(file);
  return result;
}

int32_t PeekAnalysisFrameCount(const char16_t *path) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return 0;
  uint8_t h[kAnalysisHeaderSize];
  const bool whole = std::fread(h, 1, sizeof h, file) == sizeof h;
  std::fclose(file);
  if (!whole || std::memcmp(h, kMagic, 4) != 0 || GetU32(h + 4) != kAnalysisVersion) return 0;
  return static_cast<int32_t>(GetU32(h + 8));
}

int32_t ReadAnalysisFile(const char16_t *path, AnalysisData **out, int32_t firstFrame, int32_t endFrame) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  *out = nullptr;
  Header header;
  int32_t result = ReadHeader(file, &header);
  if (result != SORLIB_OK) {
    std::fclose(file);
    return result;
  }
  const int32_t n = header.frames;
  const int32_t bins = header.fftSize / 2 + 1;
  int32_t first = 0, end = n;
  if (firstFrame < endFrame) {
    first = firstFrame < 0 ? 0 : (firstFrame > n - 1 ? n - 1 : firstFrame);
    end = endFrame < 1 ? 1 : (endFrame > n ? n : endFrame);
  }

  AnalysisData *data = static_cast<AnalysisData *>(std::calloc(1, sizeof(AnalysisData)));
  if (data) {
    data->framePeriod = header.framePeriod;
    data->sampleRate = header.sampleRate;
    data->frameTotal = n;
    data->fftSize = header.fftSize;
    data->firstFrame = first;
    data->endFrame = end;
    data->f0 = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(n)));
    data->envelope = static_cast<float **>(std::calloc(static_cast<size_t>(n), sizeof(float *)));
    data->aperiodicity = static_cast<float **>(std::calloc(static_cast<size_t>(n), sizeof(float *)));
  }
  bool allocated = data && data->f0 && data->envelope && data->aperiodicity;
  for (int32_t i = first; allocated && i < end; ++i) {
    data->envelope[i] = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(bins)));
    data->aperiodicity[i] = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(bins)));
    allocated = data->envelope[i] && data->aperiodicity[i];
  }
  std::vector<uint8_t> raw;
  if (allocated) {
    try {
      size_t rowBytes = 2 * static_cast<size_t>(bins) * static_cast<size_t>(end - first);
      size_t f0Bytes = 8 * static_cast<size_t>(n);
      raw.resize(rowBytes > f0Bytes ? rowBytes : f0Bytes);
    } catch (...) {
      allocated = false;
    }
  }
  if (!allocated) {
    std::fclose(file);
    ReleaseAnalysisData(data);
    return SORLIB_ERR_NO_MEMORY;
  }

  const int64_t f0Bytes = 8 * static_cast<int64_t>(n);
  const int64_t blockBytes = 2 * static_cast<int64_t>(n) * bins;
  result = SORLIB_OK;
  if (std::fseek(file, kAnalysisHeaderSize, SEEK_SET) != 0 ||
      std::fread(raw.data(), 1, static_cast<size_t>(f0Bytes), file) != static_cast<size_t>(f0Bytes))
    result = SORLIB_ERR_ANALYSIS_FORMAT;
  for (int32_t i = 0; result == SORLIB_OK && i < n; ++i) {
    data->f0[i] = GetF64(raw.data() + 8 * i);
    if (!(data->f0[i] >= 0.0 && std::isfinite(data->f0[i]))) result = SORLIB_ERR_ANALYSIS_FORMAT;
  }
  if (result == SORLIB_OK)
    result = ReadRows(file, kAnalysisHeaderSize + f0Bytes, first, end, bins, kAnalysisEnvelopeFloor, data->envelope,
                      raw);
  if (result == SORLIB_OK)
    result = ReadRows(file, kAnalysisHeaderSize + f0Bytes + blockBytes, first, end, bins,
                      kAnalysisAperiodicityFloor, data->aperiodicity, raw);
  std::fclose(file);
  if (result != SORLIB_OK) {
    ReleaseAnalysisData(data);
    return result;
  }
  *out = data;
  return SORLIB_OK;
}

void ReleaseAnalysisData(AnalysisData *data) {
  if (!data) return;
  for (int32_t i = 0; i < data->frameTotal; ++i) {
    if (data->envelope && data->envelope[i]) std::free(data->envelope[i]);
    if (data->aperiodicity && data->aperiodicity[i]) std::free(data->aperiodicity[i]);
  }
  std::free(data->f0);
  std::free(data->envelope);
  std::free(data->aperiodicity);
  std::free(data);
}
