/*
 * Writes and reads binary files holding one F0 value, one envelope row and one aperiodicity row
 * per frame, with the row values packed into 16-bit codes. Writing fills the header, streams the
 * body through a running hash, then patches the hash into the header and renames a temporary file
 * into place. Reading goes through ReadHeader, which judges the fields and the file length and
 * leaves the stream at the body. From there the body is either loaded whole as an image and
 * decoded to floats, or streamed in order through SummedReader. The hash depends on byte order, so
 * header bytes come first and the body follows in file order on both sides.
 */
#include "analysis/analysis_file.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "analysis/analysis_run.h"
#include "analysis/analysis_sample.h"
#include "analysis/content_hash.h"
#include "include/sorlib.h"
#include "platform/path.h"
#include "platform/temporary_files.h"
#include "platform/text.h"

namespace {

const char kMagic[4] = {'S', 'o', 'F', 'r'};
// Also the number of header bytes that are hashed: the word stored here cannot cover itself.
constexpr int32_t kChecksumOffset = 56;

// Shifting the bytes out lowest first gives the same file on a host of either byte order.
void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutU64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// The bit pattern is copied rather than converted, so the double comes back exactly, and memcpy
// does it without breaking the aliasing rules.
void PutF64(uint8_t *p, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutU64(p, bits);
}
uint32_t GetU32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetU64(const uint8_t *p) { return LoadLittleEndian64(p); }
double GetF64(const uint8_t *p) {
  uint64_t bits = GetU64(p);
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

// A power of two has a single bit set, so clearing its lowest set bit leaves 0: 64 & 63 is 0,
// while 96 & 95 is 64 and is refused. The lower bound is tested first and keeps 0 and negative
// sizes out.
bool IsValidFftSize(int32_t f) { return f >= 64 && (f & (f - 1)) == 0; }

using Header = AnalysisFileHeader;

// The checksum of a current file: its header but the checksum word, then the body.
struct Checksum {
  ContentHash hash;
  // Hashes the first 56 header bytes at once, so the caller must have filled every field before
  // constructing this. Later changes to the header would not be reflected in the sum.
  explicit Checksum(const uint8_t *header) {
    StartContentHash(&hash);
    AddToContentHash(&hash, header, kChecksumOffset);
  }
  void Add(const void *data, size_t bytes) { AddToContentHash(&hash, data, bytes); }
  uint64_t Value() const { return FinishContentHash(&hash); }
};

// Judges the first 64 bytes alone: magic, a version and coding this build reads, a sample
// rate and frame period an analysis can have written (a rate of 0 would silence the
// note), and a frame count and FFT size that describe some file.
int32_t ParseHeader(const uint8_t *h, Header *header) {
  if (std::memcmp(h, kMagic, 4) != 0) return SORLIB_ERR_ANALYSIS_FORMAT;
  header->version = GetU32(h + 4);
  // A stored count above 2^31 - 1 turns negative here and is refused by the test for fewer than
  // one frame below.
  header->frames = static_cast<int32_t>(GetU32(h + 8));
  header->sampleRate = static_cast<int32_t>(GetU32(h + 12));
  header->fftSize = static_cast<int32_t>(GetU32(h + 16));
  header->coding = static_cast<int32_t>(GetU32(h + 20));
  header->framePeriod = GetF64(h + 24);
  // Cleared first so that a linear file, whose branch below sets no source, reports all zeros
  // instead of leftovers from the caller's struct.
  header->source = AnalysisSource{};
  if (header->version == kAnalysisVersion) {
    if (header->coding != kAnalysisLogCodes) return SORLIB_ERR_ANALYSIS_FORMAT;
    header->source.size = GetU64(h + 32);
    header->source.writeStamp = static_cast<int64_t>(GetU64(h + 40));
    header->source.hash = GetU64(h + 48);
  } else if (header->version == kAnalysisVersionLinear) {
    if (header->coding != 0 && header->coding != kAnalysisAmplitudeRatio) return SORLIB_ERR_ANALYSIS_FORMAT;
  } else {
    return SORLIB_ERR_ANALYSIS_FORMAT;
  }
  if (header->frames < 1 || !IsValidFftSize(header->fftSize)) return SORLIB_ERR_ANALYSIS_FORMAT;
  if (header->sampleRate < kAnalysisMinRate || header->sampleRate > kAnalysisMaxRate) return SORLIB_ERR_ANALYSIS_FORMAT;
  // Written as a negated range so that a NaN period fails too: both comparisons are false for NaN.
  if (!(header->framePeriod > 0.0 && header->framePeriod <= 1000.0)) return SORLIB_ERR_ANALYSIS_FORMAT;
  return SORLIB_OK;
}

// Reads and judges the header of an open file, and whether the file's length is the one
// its frame count and FFT size call for. `raw` receives the 64 bytes.
int32_t ReadHeader(std::FILE *file, Header *header, uint8_t *raw) {
  if (std::fread(raw, 1, kAnalysisHeaderSize, file) != static_cast<size_t>(kAnalysisHeaderSize))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  int32_t result = ParseHeader(raw, header);
  if (result != SORLIB_OK) return result;
  if (std::fseek(file, 0, SEEK_END) != 0) return SORLIB_ERR_ANALYSIS_FORMAT;
  long size = std::ftell(file);
  // An exact match is required, so a truncated file and one with trailing bytes are both refused
  // before anything is allocated from the header's counts. For 10 frames of FFT size 64 the length
  // must be 64 + 80 + 4 * 10 * 33 = 1464 bytes.
  if (size < 0 || static_cast<int64_t>(size) != AnalysisFileSize(header->frames, header->fftSize))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  // The length test moved the position to the end. Callers start reading the body straight after
  // this returns, so the position has to be put back at byte 64.
  if (std::fseek(file, kAnalysisHeaderSize, SEEK_SET) != 0) return SORLIB_ERR_ANALYSIS_FORMAT;
  return SORLIB_OK;
}

// Every body byte has to pass through here, in file order, or the stored checksum will not match
// what a reader computes. After a failed write the sum no longer describes the file, and the
// caller must give the file up.
bool WriteAll(std::FILE *file, const void *data, size_t bytes, Checksum &sum) {
  sum.Add(data, bytes);
  return std::fwrite(data, 1, bytes, file) == bytes;
}

// Encodes one row at a time into `buffer`, which must hold 2 * bins bytes, and writes each row
// with a single call.
bool WriteRows(std::FILE *file, const double *const *rows, int32_t frames, int32_t bins, uint16_t top,
               uint8_t *buffer, Checksum &sum) {
  for (int32_t i = 0; i < frames; ++i) {
    for (int32_t k = 0; k < bins; ++k) {
      uint16_t q = QuantiseAnalysisValue(rows[i][k]);
      // For aperiodicity `top` is the highest code the readers accept, so a value slightly above 1
      // is stored as that code instead of making the whole file unreadable. Envelope rows pass
      // 65535, which limits nothing.
      if (q > top) q = top;
      buffer[2 * k] = static_cast<uint8_t>(q);
      buffer[2 * k + 1] = static_cast<uint8_t>(q >> 8);
    }
    if (!WriteAll(file, buffer, 2 * static_cast<size_t>(bins), sum)) return false;
  }
  return true;
}

// Reads the body after the header whole into the image and, for a current file, judges
// its checksum. SORLIB_ERR_ANALYSIS_FORMAT on a short read or a checksum that fails.
// Its bytes are left uninitialised before the read, which fills them all.
int32_t ReadBody(std::FILE *file, const uint8_t *raw, AnalysisFileImage &image) {
  const Header &header = image.header;
  // Cannot be negative or wrap: ParseHeader has already required at least one frame and an FFT
  // size of at least 64.
  const size_t size = static_cast<size_t>(AnalysisFileSize(header.frames, header.fftSize) - kAnalysisHeaderSize);
  image.body.reset(new (std::nothrow) uint8_t[size]);
  if (!image.body) return SORLIB_ERR_NO_MEMORY;
  if (std::fread(image.body.get(), 1, size, file) != size) return SORLIB_ERR_ANALYSIS_FORMAT;
  // Linear files carry no checksum, so their length and the later value checks are all that judges
  // them.
  if (header.version != kAnalysisVersion) return SORLIB_OK;
  Checksum sum(raw);
  sum.Add(image.body.get(), size);
  return sum.Value() == GetU64(raw + kChecksumOffset) ? SORLIB_OK : SORLIB_ERR_ANALYSIS_FORMAT;
}

// Whether any of `codes` little-endian 16-bit codes lies above `top`, four codes a word:
// a code is above when its top bit is set, or when its other 15 bits plus 0x7FFF - top
// reach the top bit (which cannot carry into the next code). The check runs over every
// aperiodicity of a file on each run's judgement, so it has to be cheap.
bool AnyCodeAbove(const uint8_t *p, size_t codes, uint16_t top) {
  constexpr uint64_t kTopBits = 0x8000800080008000ull, kLowBits = 0x7FFF7FFF7FFF7FFFull;
  // `top` must not exceed 0x7FFF. For 28294 each 16-bit lane gets 4473 added: 28294 becomes 32767
  // and leaves the top bit clear, 28295 becomes 32768 and sets it. The largest lane sum is 32767 +
  // 4473 = 37240, well under 65536.
  const uint64_t add = static_cast<uint64_t>(0x7FFF - top) * 0x0001000100010001ull;
  uint64_t above = 0;
  size_t j = 0;
  // The hits are gathered without leaving early, which keeps the loop free of branches on the
  // data.
  for (; j + 4 <= codes; j += 4) {
    const uint64_t w = GetU64(p + 2 * j);
    above |= (w & kTopBits) | ((w & kLowBits) + add);
  }
  bool any = (above & kTopBits) != 0;
  // Takes the up to three codes left over. A row has F/2 + 1 codes, so 33 codes are eight words
  // and one code handled here.
  for (; j < codes; ++j) any = any || (p[2 * j] | p[2 * j + 1] << 8) > top;
  return any;
}

const float *LogCodeValues() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait until the table is complete.
  static const std::vector<float> values = [] {
    std::vector<float> v(65536);
    // In pieces on the analysis workers: the first reading of a process waits for them.
    RunOnAnalysisWorkers(16, [&v](int32_t piece) {
      // 16 pieces of 4096 entries cover all 65536 codes. Each piece writes only its own range of a
      // vector that is already at full size, so the workers need no lock.
      for (unsigned q = 4096u * piece; q < 4096u * (piece + 1); ++q)
        v[q] = static_cast<float>(kAnalysisFloor * std::exp(q / kAnalysisCodeSteps));
      return true;
    }, kShortTasksPerWorker);
    return v;
  }();
  return values.data();
}

}  // namespace

int64_t AnalysisFileSize(int32_t frames, int32_t fftSize) {
  // Widened to 64 bits before multiplying, because the product of frames and bins can exceed 32
  // bits. The factor 4 is two rows per frame at 2 bytes a code.
  int64_t n = frames, bins = fftSize / 2 + 1;
  return kAnalysisHeaderSize + 8 * n + 4 * n * bins;
}

uint16_t QuantiseAnalysisValue(double value) {
  // Both kinds of value are positive; a negative or NaN one (never produced by the
  // analysis) is stored as the floor rather than converted out of range.
  if (!(value > kAnalysisFloor)) return 0;
  // Adding 0.5 before truncation rounds to the nearest code. For 1.0, ln(1e12) * 1024 is about
  // 28294.17, which becomes 28294.67 and then code 28294.
  const double code = std::log(value / kAnalysisFloor) * kAnalysisCodeSteps + 0.5;
  // Tested while still a double, since converting an infinite or too large value to uint16_t would
  // be undefined.
  if (code >= 65535.0) return 65535;
  return static_cast<uint16_t>(std::trunc(code));
}

float AnalysisStoredValue(unsigned code) {
  static const float *const values = LogCodeValues();
  // The mask keeps any argument inside the 65536 entries; a code above 16 bits wraps instead of
  // reading past the table.
  return values[code & 0xffffu];
}

uint16_t QuantiseLinearAnalysisValue(double value) {
  // Rounds to the nearest 1/65536: 0.5 gives 32768.5 and code 32768, while 1.0 gives 65536.5 and
  // is clipped to 65535.
  double scaled = value * 65536.0 + 0.5;
  if (scaled >= 65535.0) return 65535;
  // The negated test also catches NaN, which has passed the comparison above as false, and stores
  // it as 0.
  if (!(scaled >= 0.0)) return 0;
  return static_cast<uint16_t>(std::trunc(scaled));
}

int32_t WriteAnalysisFile(const char16_t *path, int32_t sampleRate, double framePeriod, int32_t frameCount,
                          int32_t fftSize, const double *f0, const double *const *envelope,
                          const double *const *aperiodicity, const AnalysisSource *source) {
  if (!path || !f0 || !envelope || !aperiodicity || frameCount < 1 || !IsValidFftSize(fftSize))
    return SORLIB_ERR_INVALID_ARG;
  // Every row pointer is checked before a file is created, so a bad argument leaves nothing on
  // disk.
  for (int32_t i = 0; i < frameCount; ++i)
    if (!envelope[i] || !aperiodicity[i]) return SORLIB_ERR_INVALID_ARG;
  const int32_t bins = fftSize / 2 + 1;
  std::vector<uint8_t> buffer;
  std::u16string temp;
  try {
    buffer.resize(2 * static_cast<size_t>(bins));
    // The name is made beside the target so that the rename at the end stays within one folder.
    temp = sorane::TemporaryNameBeside(path, kAnalysisTemporarySuffix);
  } catch (const std::bad_alloc &) {
    return SORLIB_ERR_NO_MEMORY;
  }

  std::FILE *file = sorane::OpenFile(temp.c_str(), "wb");
  if (!file) return SORLIB_ERR_ANALYSIS_CREATE;

  // Zero-filled, so the source fields stay zero without a source and the checksum word is zero
  // until it is patched in.
  uint8_t header[kAnalysisHeaderSize] = {};
  std::memcpy(header, kMagic, 4);
  PutU32(header + 4, kAnalysisVersion);
  PutU32(header + 8, static_cast<uint32_t>(frameCount));
  PutU32(header + 12, static_cast<uint32_t>(sampleRate));
  PutU32(header + 16, static_cast<uint32_t>(fftSize));
  PutU32(header + 20, static_cast<uint32_t>(kAnalysisLogCodes));
  PutF64(header + 24, framePeriod);
  if (source) {
    PutU64(header + 32, source->size);
    PutU64(header + 40, static_cast<uint64_t>(source->writeStamp));
    PutU64(header + 48, source->hash);
  }
  // Has to follow the last header field, source included, as the constructor hashes the header
  // right away.
  Checksum sum(header);
  bool ok = std::fwrite(header, 1, sizeof header, file) == sizeof header;
  for (int32_t i = 0; ok && i < frameCount; ++i) {
    uint8_t value[8];
    PutF64(value, f0[i]);
    ok = WriteAll(file, value, 8, sum);
  }
  ok = ok && WriteRows(file, envelope, frameCount, bins, 65535, buffer.data(), sum);
  ok = ok && WriteRows(file, aperiodicity, frameCount, bins, kAnalysisTopAperiodicityCode, buffer.data(), sum);
  uint8_t checksum[8];
  PutU64(checksum, sum.Value());
  // The sum is known only after the whole body has gone out, so its word is filled in by seeking
  // back. These 8 bytes bypass WriteAll because they are not part of the sum.
  ok = ok && std::fseek(file, kChecksumOffset, SEEK_SET) == 0 && std::fwrite(checksum, 1, 8, file) == 8;
  // Buffered bytes may only fail to reach the disk at close.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    sorane::RemoveFile(temp.c_str());
    return SORLIB_ERR_ANALYSIS_WRITE;
  }
  // `path` is touched only here, once the file is complete and closed; a failure before this point
  // leaves an existing file as it was.
  if (!sorane::RenameFile(temp.c_str(), path)) {
    sorane::RemoveFile(temp.c_str());
    return SORLIB_ERR_ANALYSIS_CREATE;
  }
  return SORLIB_OK;
}

// Call it after the last change to the bytes. The buffer is left alone when ParseHeader refuses
// its header. `size` is not compared with the frame count, so a shortened buffer gets a matching
// checksum but is still refused by its length when read as a file.
void SealAnalysisBytes(uint8_t *bytes, size_t size) {
  Header header;
  if (!bytes || size < static_cast<size_t>(kAnalysisHeaderSize) || ParseHeader(bytes, &header) != SORLIB_OK ||
      header.version != kAnalysisVersion)
    return;
  Checksum sum(bytes);
  sum.Add(bytes + kAnalysisHeaderSize, size - kAnalysisHeaderSize);
  PutU64(bytes + kChecksumOffset, sum.Value());
}

int32_t CheckAnalysisFile(const char16_t *path, AnalysisFileHeader *out) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  Header header;
  uint8_t raw[kAnalysisHeaderSize];
  int32_t result = ReadHeader(file, &header, raw);
  std::fclose(file);
  // The caller's header is written only on success, so a refused file leaves it unchanged.
  if (result == SORLIB_OK && out) *out = header;
  return result;
}

// `frame` is not checked: it must lie in 0..frames-1 and the body must be loaded.
double AnalysisFileImage::F0(int32_t frame) const { return GetF64(body.get() + 8 * static_cast<size_t>(frame)); }

int32_t ReadAnalysisImage(const char16_t *path, AnalysisFileImage *image) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  uint8_t raw[kAnalysisHeaderSize];
  int32_t result = ReadHeader(file, &image->header, raw);
  if (result == SORLIB_OK) result = ReadBody(file, raw, *image);
  std::fclose(file);
  for (int32_t i = 0; result == SORLIB_OK && i < image->header.frames; ++i) {
    const double f0 = image->F0(i);
    // NaN fails the first comparison and infinity the second test, so later code can rely on every
    // F0 being a usable number, with 0 for unvoiced.
    if (!(f0 >= 0.0 && std::isfinite(f0))) result = SORLIB_ERR_ANALYSIS_FORMAT;
  }
  // A failed read leaves no body behind, though the header may already hold what was parsed.
  if (result != SORLIB_OK) image->body.reset();
  return result;
}

// With at least one frame the result is never empty. In a file of 100 frames, -5..20 gives 0..20,
// 90..200 gives 90..100, and 150..160, wholly past the end, gives the last frame as 99..100. An
// empty or reversed request selects all 100.
void ClampAnalysisRange(int32_t frames, int32_t firstFrame, int32_t endFrame, int32_t *first, int32_t *end) {
  *first = 0;
  *end = frames;
  if (firstFrame < endFrame) {
    *first = firstFrame < 0 ? 0 : (firstFrame > frames - 1 ? frames - 1 : firstFrame);
    *end = endFrame < 1 ? 1 : (endFrame > frames ? frames : endFrame);
  }
}


namespace {

// Reads a file in order, in pieces through a larger buffer, adding every byte to the
// checksum as it goes.
struct SummedReader {
  std::FILE *file;
  Checksum sum;
  // Expects the stream at the first body byte, where ReadHeader leaves it. Seeking afterwards
  // would leave bytes out of the sum.
  SummedReader(std::FILE *f, const uint8_t *header) : file(f), sum(header) {}
  bool Read(void *into, size_t bytes) {
    if (std::fread(into, 1, bytes, file) != bytes) return false;
    sum.Add(into, bytes);
    return true;
  }
  // `count` little-endian doubles, a piece at a time, each given to each(index, value).
  template <typename Each>
  bool ReadDoubles(int32_t count, Each each) {
    for (int32_t i = 0; i < count;) {
      uint8_t piece[4096];
      // 512 doubles fill the 4096-byte piece exactly; 1200 values are read as 512, 512 and 176.
      // The inner loop advances `i`, which is why the outer one has no step of its own.
      const int32_t n = count - i < 512 ? count - i : 512;
      if (!Read(piece, 8 * static_cast<size_t>(n))) return false;
      for (int32_t k = 0; k < n; ++k, ++i) each(i, GetF64(piece + 8 * k));
    }
    return true;
  }
};

constexpr size_t kReadBuffer = 1 << 16;

}  // namespace

int32_t CheckAnalysisValues(const char16_t *path, double f0Floor, double f0Ceil) {
  // One pass in pieces, a row at a time: the file is never held whole.
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  // The standard allows the buffer to be set only before the first read or seek on the stream, so
  // this precedes ReadHeader.
  std::setvbuf(file, nullptr, _IOFBF, kReadBuffer);
  uint8_t raw[kAnalysisHeaderSize];
  Header header;
  int32_t result = ReadHeader(file, &header, raw);
  const int32_t n = header.frames;
  const size_t rowBytes = 2 * static_cast<size_t>(header.fftSize / 2 + 1);
  std::unique_ptr<uint8_t[]> row;
  if (result == SORLIB_OK) {
    row.reset(new (std::nothrow) uint8_t[rowBytes]);
    if (!row) result = SORLIB_ERR_NO_MEMORY;
  }
  SummedReader reader(file, raw);
  // Kept apart from `result`: a bad value does not stop the pass, whereas a short read or failed
  // allocation does.
  bool valid = true;
  if (result == SORLIB_OK && !reader.ReadDoubles(n, [&](int32_t, double f0) {
        // 0 marks an unvoiced frame and is accepted whatever the floor is. NaN fails all the
        // comparisons.
        valid = valid && (f0 == 0.0 || (f0 >= f0Floor && f0 <= f0Ceil));
      }))
    result = SORLIB_ERR_ANALYSIS_FORMAT;
  for (int32_t i = 0; result == SORLIB_OK && i < n; ++i) {
    if (!reader.Read(row.get(), rowBytes)) result = SORLIB_ERR_ANALYSIS_FORMAT;
    bool saturated = true;
    // Stops at the first byte that is not 0xFF, so an ordinary row costs very few comparisons.
    // Only a row with every code at 65535 counts as saturated.
    for (size_t k = 0; saturated && k < rowBytes; ++k) saturated = row[k] == 0xFF;
    valid = valid && !saturated;
  }
  for (int32_t i = 0; result == SORLIB_OK && i < n; ++i) {
    if (!reader.Read(row.get(), rowBytes)) result = SORLIB_ERR_ANALYSIS_FORMAT;
    // Linear codes cannot leave 0..1; logarithmic ones can, and no analysis writes them.
    valid = valid && !(header.version == kAnalysisVersion &&
                       AnyCodeAbove(row.get(), rowBytes / 2, kAnalysisTopAperiodicityCode));
  }
  std::fclose(file);
  if (result != SORLIB_OK) return result;
  // The sum is complete only now that both blocks of rows have been read to the end.
  if (header.version == kAnalysisVersion && reader.sum.Value() != GetU64(raw + kChecksumOffset))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  return valid ? SORLIB_OK : SORLIB_ERR_ANALYSIS_FORMAT;
}

int32_t PeekAnalysisFrameCount(const char16_t *path) {
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return 0;
  uint8_t h[kAnalysisHeaderSize];
  const bool whole = std::fread(h, 1, sizeof h, file) == sizeof h;
  std::fclose(file);
  Header header;
  // ParseHeader refuses counts below 1, so a returned 0 can only mean failure.
  if (!whole || ParseHeader(h, &header) != SORLIB_OK) return 0;
  return header.frames;
}

int32_t ReadAnalysisCodes(const char16_t *path, AnalysisFrameChoice frames, void *context, AnalysisCodes *out) {
  *out = AnalysisCodes{};
  std::FILE *file = sorane::OpenFile(path, "rb");
  if (!file) return SORLIB_ERR_ANALYSIS_OPEN;
  // Fewer, larger reads than the default buffer makes.
  std::setvbuf(file, nullptr, _IOFBF, kReadBuffer);
  uint8_t raw[kAnalysisHeaderSize];
  Header &header = out->header;
  int32_t result = ReadHeader(file, &header, raw);
  int32_t first = 0, end = 0;
  // The order of the tests matters: the callback runs only for an accepted header of the current
  // version. When it declines, or the file is linear, `result` is still SORLIB_OK and the caller
  // tells the cases apart by the null pointers.
  if (result != SORLIB_OK || header.version != kAnalysisVersion || !frames(header, context, &first, &end)) {
    std::fclose(file);
    return result;
  }
  const int32_t n = header.frames;
  const int32_t bins = header.fftSize / 2 + 1;
  // The range goes in by value, so using the same variables for input and output is fine.
  ClampAnalysisRange(n, first, end, &first, &end);
  out->firstFrame = first;
  out->endFrame = end;
  const size_t rowBytes = 2 * static_cast<size_t>(bins);
  const size_t rows = static_cast<size_t>(end - first);
  out->f0 = static_cast<double *>(std::malloc(sizeof(double) * (static_cast<size_t>(n) + 1)));
  out->codes = static_cast<uint16_t *>(std::malloc(sizeof(uint16_t) * (rows * 2 * bins + 1)));
  std::unique_ptr<uint8_t[]> skipped(new (std::nothrow) uint8_t[rowBytes]);
  result = out->f0 && out->codes && skipped ? SORLIB_OK : SORLIB_ERR_NO_MEMORY;
  SummedReader reader(file, raw);
  bool f0Valid = true;
  if (result == SORLIB_OK && !reader.ReadDoubles(n, [&](int32_t i, double f0) {
        out->f0[i] = f0;
        f0Valid = f0Valid && f0 >= 0.0 && std::isfinite(f0);
      }))
    result = SORLIB_ERR_ANALYSIS_FORMAT;
  // Each frame's envelope row, then each one's aperiodicity row: those read go straight
  // to their places (as stored, little-endian), the others through a scratch row.
  for (int b = 0; b < 2 && result == SORLIB_OK; ++b)
    for (int32_t i = 0; i < n; ++i) {
      // Output is interleaved by frame although the file holds all envelopes first. With 33 bins
      // and `first` at 10, the aperiodicity of frame 12 starts at code 2 * 66 + 33 = 165. Rows
      // outside the range are still read, since the checksum covers them.
      uint8_t *into = i >= first && i < end
                          ? reinterpret_cast<uint8_t *>(out->codes + static_cast<size_t>(i - first) * 2 * bins + b * bins)
                          : skipped.get();
      if (!reader.Read(into, rowBytes)) {
        result = SORLIB_ERR_ANALYSIS_FORMAT;
        break;
      }
    }
  std::fclose(file);
  if (result == SORLIB_OK && (reader.sum.Value() != GetU64(raw + kChecksumOffset) || !f0Valid))
    result = SORLIB_ERR_ANALYSIS_FORMAT;
  // Has to run before the byte swap below, because AnyCodeAbove expects codes in the file's
  // little-endian order.
  for (size_t r = 0; result == SORLIB_OK && r < rows; ++r)
    if (AnyCodeAbove(reinterpret_cast<const uint8_t *>(out->codes + r * 2 * bins + bins), static_cast<size_t>(bins),
                     kAnalysisTopAperiodicityCode))
      result = SORLIB_ERR_ANALYSIS_FORMAT;
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t k = 0; result == SORLIB_OK && k < rows * 2 * bins; ++k) {
      uint8_t bytes[2];
      std::memcpy(bytes, out->codes + k, 2);
      out->codes[k] = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    }
  }
  if (result != SORLIB_OK) {
    // free accepts null, so this also serves the case where only one of the two allocations
    // succeeded.
    std::free(out->f0);
    std::free(out->codes);
    out->f0 = nullptr;
    out->codes = nullptr;
  }
  return result;
}

namespace {

// Whether an aperiodicity row of frames first..end-1 of a current file holds a code that
// no analysis writes, which the reader refuses.
bool AnalysisImageAperiodicityAboveTop(const AnalysisFileImage &image, int32_t first, int32_t end) {
  if (image.header.version != kAnalysisVersion || end <= first) return false;
  // Rows of consecutive frames lie next to each other in the image, so one call covers the whole
  // range. Dividing by 2 turns bytes into codes.
  return AnyCodeAbove(image.AperiodicityRow(first), static_cast<size_t>(end - first) * image.rowBytes() / 2,
                      kAnalysisTopAperiodicityCode);
}

}  // namespace

int32_t DecodeAnalysisImage(const AnalysisFileImage &image, int32_t first, int32_t end, AnalysisData **out) {
  *out = nullptr;
  const Header &header = image.header;
  const int32_t n = header.frames;
  const int32_t bins = header.fftSize / 2 + 1;
  // Zeroed memory lets ReleaseAnalysisData take the struct at any stage of a failed allocation:
  // pointers not yet set are null.
  AnalysisData *data = static_cast<AnalysisData *>(std::calloc(1, sizeof(AnalysisData)));
  if (data) {
    data->framePeriod = header.framePeriod;
    data->sampleRate = header.sampleRate;
    data->frameTotal = n;
    data->fftSize = header.fftSize;
    data->firstFrame = first;
    data->endFrame = end;
    data->f0 = static_cast<double *>(std::malloc(sizeof(double) * static_cast<size_t>(n)));
    // Both pointer arrays span all frames, so rows are indexed by file frame number; entries
    // outside first..end-1 stay null.
    data->envelope = static_cast<float **>(std::calloc(static_cast<size_t>(n), sizeof(float *)));
    data->aperiodicity = static_cast<float **>(std::calloc(static_cast<size_t>(n), sizeof(float *)));
  }
  bool allocated = data && data->f0 && data->envelope && data->aperiodicity;
  for (int32_t i = first; allocated && i < end; ++i) {
    data->envelope[i] = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(bins)));
    data->aperiodicity[i] = static_cast<float *>(std::malloc(sizeof(float) * static_cast<size_t>(bins)));
    allocated = data->envelope[i] && data->aperiodicity[i];
  }
  if (!allocated) {
    ReleaseAnalysisData(data);
    return SORLIB_ERR_NO_MEMORY;
  }
  for (int32_t i = 0; i < n; ++i) data->f0[i] = image.F0(i);
  // Only the requested rows are judged, so a file with one bad row can be refused for one range
  // and accepted for another.
  if (AnalysisImageAperiodicityAboveTop(image, first, end)) {
    ReleaseAnalysisData(data);
    return SORLIB_ERR_ANALYSIS_FORMAT;
  }
  const bool linear = header.version == kAnalysisVersionLinear;
  const float *logValues = LogCodeValues();
  // Indexed by `b`, matching the loop below: 0 for the envelope, 1 for aperiodicity.
  const double linearFloor[2] = {kAnalysisEnvelopeFloor, kAnalysisAperiodicityFloor};
  for (int b = 0; b < 2; ++b) {
    for (int32_t i = first; i < end; ++i) {
      const uint8_t *p = b == 0 ? image.EnvelopeRow(i) : image.AperiodicityRow(i);
      float *row = b == 0 ? data->envelope[i] : data->aperiodicity[i];
      for (int32_t k = 0; k < bins; ++k) {
        const unsigned q = static_cast<unsigned>(p[2 * k]) | static_cast<unsigned>(p[2 * k + 1]) << 8;
        // Code 28294 reads as about 0.9998 in a current file, while in a linear one 32768 reads as
        // 0.5 plus the floor.
        row[k] = linear ? LinearStoredValue(q, linearFloor[b]) : logValues[q];
      }
    }
  }
  *out = data;
  return SORLIB_OK;
}

int32_t ReadAnalysisFile(const char16_t *path, AnalysisData **out, int32_t firstFrame, int32_t endFrame,
                         AnalysisSource *source) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  AnalysisFileImage image;
  int32_t result = ReadAnalysisImage(path, &image);
  // An open failure is singled out so that a caller's earlier pointer survives it; every later
  // failure sets the pointer to null.
  if (result == SORLIB_ERR_ANALYSIS_OPEN) return result;  // no file: *out untouched
  *out = nullptr;
  if (result != SORLIB_OK) return result;
  int32_t first = 0, end = 0;
  ClampAnalysisRange(image.header.frames, firstFrame, endFrame, &first, &end);
  result = DecodeAnalysisImage(image, first, end, out);
  // The image is freed on return; the decoded data holds its own copies and does not refer to it.
  if (result == SORLIB_OK && source) *source = image.header.source;
  return result;
}

void ReleaseAnalysisData(AnalysisData *data) {
  if (!data) return;
  // frameTotal bounds the walk over the pointer arrays, so it must still equal the count they were
  // allocated with. Rows have to be freed before the arrays that point to them.
  for (int32_t i = 0; i < data->frameTotal; ++i) {
    if (data->envelope && data->envelope[i]) std::free(data->envelope[i]);
    if (data->aperiodicity && data->aperiodicity[i]) std::free(data->aperiodicity[i]);
  }
  std::free(data->f0);
  std::free(data->envelope);
  std::free(data->aperiodicity);
  std::free(data);
}
