// Analysis files: the F0, spectral envelope and aperiodicity of one sample, stored
// beside it as "<sample>.orv", and the frame-range reader the renderer uses.
//
// Layout (little-endian): a 64-byte header, N F0 values as doubles, then N envelope rows
// and N aperiodicity rows of F/2 + 1 16-bit codes each.
//   0 "SoFr"   4 version   8 N   12 sample rate   16 F   20 coding   24 frame period (double)
//   32 the sample's size   40 its last-write stamp   48 the hash of its bytes
//   56 the hash of the file's other bytes (0..55 and everything after the header)
// The current version stores logarithmic codes; the reader also reads the linear codes
// of the version before it, whose bytes 32..63 are zero.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

constexpr uint32_t kAnalysisVersion = 0x00010003u;
// Linear codes (value * 65536): everything under 2^-16 read as the floor, everything
// over 1 clipped. Read so that such files still sing until the next run makes them again.
constexpr uint32_t kAnalysisVersionLinear = 0x00010002u;
constexpr int32_t kAnalysisHeaderSize = 64;

// The header's word at offset 20. In a linear file it says what the aperiodicity rows
// hold: kAnalysisAmplitudeRatio, or 0 (files of earlier releases: the square of the
// ratio). In a current file it names the coding, of which this build knows one; a file
// that names another is refused.
constexpr int32_t kAnalysisAmplitudeRatio = 1;
constexpr int32_t kAnalysisLogCodes = 2;

// The writer's temporary file is "<path>.<process id>-<number>" and this.
constexpr char16_t kAnalysisTemporarySuffix[] = u".tmp";

// One reader result, owned by the caller of ReadAnalysisFile.
struct AnalysisData {
  double framePeriod;  // ms
  int32_t sampleRate;
  int32_t frameTotal;  // N
  int32_t fftSize;     // F; rows hold F/2 + 1 bins
  int32_t firstFrame;  // first frame whose rows were read
  int32_t endFrame;    // one past the last frame whose rows were read
  double *f0;          // owned; N values, 0 = unvoiced
  float **envelope;    // owned; N row pointers, non-null for firstFrame <= i < endFrame
  float **aperiodicity;  // owned; same
};

// What a file records of the sample it was made from; all zero when it records nothing
// (a linear file, or one written without a sample).
struct AnalysisSource {
  uint64_t size;       // bytes
  int64_t writeStamp;  // sorane::ReadLastWriteTime's stamp
  uint64_t hash;       // HashFile's hash of its bytes
};

// The size in bytes of a file with `frames` frames of FFT size `fftSize`.
int64_t AnalysisFileSize(int32_t frames, int32_t fftSize);

// Writes the file at `path` from N frames of F/2 + 1 bins each, recording `source` (null
// records nothing). The data goes to a temporary file in the same folder that replaces
// `path` only when every byte was written, so a failed write never leaves a file that
// looks valid.
// SORLIB_OK, SORLIB_ERR_ANALYSIS_CREATE (cannot be created or put in place),
// SORLIB_ERR_ANALYSIS_WRITE (written short), SORLIB_ERR_INVALID_ARG (null arrays,
// N < 1 or F not a power of two of at least 64).
int32_t WriteAnalysisFile(const char16_t *path, int32_t sampleRate, double framePeriod, int32_t frameCount,
                          int32_t fftSize, const double *f0, const double *const *envelope,
                          const double *const *aperiodicity, const AnalysisSource *source = nullptr);

// Reads the file at `path`: all of F0 and the rows of frames firstFrame..endFrame-1
// (clamped to the file; firstFrame >= endFrame reads every row). The whole file is read
// to judge its checksum. On SORLIB_OK *out is a new AnalysisData and *source (when given)
// what the file records of its sample. SORLIB_ERR_ANALYSIS_OPEN leaves *out alone;
// SORLIB_ERR_ANALYSIS_FORMAT (wrong magic, version or coding, a header that does not
// describe a file of this size or holds a sample rate or frame period no analysis writes,
// a checksum that fails, an F0 that is negative or not finite, an aperiodicity above 1,
// a read that came short)
// and SORLIB_ERR_NO_MEMORY set it to null.
int32_t ReadAnalysisFile(const char16_t *path, AnalysisData **out, int32_t firstFrame, int32_t endFrame,
                         AnalysisSource *source = nullptr);

// What a file's header says.
struct AnalysisFileHeader {
  uint32_t version;  // kAnalysisVersion or kAnalysisVersionLinear
  int32_t frames;
  int32_t sampleRate;
  int32_t fftSize;
  int32_t coding;  // the word at offset 20 (see above)
  double framePeriod;
  AnalysisSource source;
};

// SORLIB_OK for a file whose header the reader accepts and whose length is the one the
// header calls for (its values then in *header, when given); SORLIB_ERR_ANALYSIS_OPEN or
// SORLIB_ERR_ANALYSIS_FORMAT. The rows are not read.
int32_t CheckAnalysisFile(const char16_t *path, AnalysisFileHeader *header = nullptr);

// Reads the whole file and judges its values: the checksum of a current file, every F0
// finite and either 0 or within f0Floor..f0Ceil, and no envelope row stored at the top of
// the scale in every bin (what a block of 0xFF bytes reads as; no recording has that much
// power up to the highest bin), no aperiodicity above 1. SORLIB_OK, SORLIB_ERR_ANALYSIS_OPEN,
// SORLIB_ERR_ANALYSIS_FORMAT or SORLIB_ERR_NO_MEMORY.
int32_t CheckAnalysisValues(const char16_t *path, double f0Floor, double f0Ceil);

// A whole file in memory as the reader judges it (header, length, the checksum of a
// current file, every F0 finite and not negative), for readers that take its rows as
// they are stored instead of as AnalysisData.
struct AnalysisFileImage {
  AnalysisFileHeader header;
  std::unique_ptr<uint8_t[]> body;  // the bytes after the header
  size_t rowBytes() const { return 2 * static_cast<size_t>(header.fftSize / 2 + 1); }
  double F0(int32_t frame) const;
  // The little-endian 16-bit codes of one frame's row.
  const uint8_t *EnvelopeRow(int32_t frame) const {
    return body.get() + 8 * static_cast<size_t>(header.frames) + static_cast<size_t>(frame) * rowBytes();
  }
  const uint8_t *AperiodicityRow(int32_t frame) const {
    return EnvelopeRow(frame) + static_cast<size_t>(header.frames) * rowBytes();
  }
};

// Reads and judges the file at `path` whole, in one read. SORLIB_OK,
// SORLIB_ERR_ANALYSIS_OPEN, SORLIB_ERR_ANALYSIS_FORMAT or SORLIB_ERR_NO_MEMORY.
int32_t ReadAnalysisImage(const char16_t *path, AnalysisFileImage *image);

// The frames ReadAnalysisFile reads for a request of firstFrame..endFrame-1 in a file of
// `frames` frames.
void ClampAnalysisRange(int32_t frames, int32_t firstFrame, int32_t endFrame, int32_t *first, int32_t *end);

// ReadAnalysisFile's result made of an image: all of F0 and the rows of first..end-1
// (already clamped). SORLIB_OK, SORLIB_ERR_ANALYSIS_FORMAT or SORLIB_ERR_NO_MEMORY.
int32_t DecodeAnalysisImage(const AnalysisFileImage &image, int32_t first, int32_t end, AnalysisData **out);

// A current file's rows as the codes it stores, for a reader that keeps them so: the
// file is read once, in order, in pieces (no copy of it is made), and judged as
// ReadAnalysisFile judges it (its length, its checksum, every F0, the aperiodicity codes
// of the frames read).
struct AnalysisCodes {
  AnalysisFileHeader header;
  int32_t firstFrame;
  int32_t endFrame;
  double *f0;       // malloc'd; header.frames values and one spare, or null
  uint16_t *codes;  // malloc'd; per frame read, its F/2 + 1 envelope codes then as many
                    // aperiodicity codes (and one spare), or null
};
// Once the header is read, `frames` is asked which frames to read (set them, clamped
// afterwards as ReadAnalysisFile clamps) and whether to read codes at all: false, or a
// file of the linear coding, leaves f0 and codes null with SORLIB_OK, the header judged
// alone. Otherwise SORLIB_ERR_ANALYSIS_OPEN, SORLIB_ERR_ANALYSIS_FORMAT or
// SORLIB_ERR_NO_MEMORY, with nothing left to free.
using AnalysisFrameChoice = bool (*)(const AnalysisFileHeader &header, void *context, int32_t *firstFrame,
                                     int32_t *endFrame);
int32_t ReadAnalysisCodes(const char16_t *path, AnalysisFrameChoice frames, void *context, AnalysisCodes *out);

// The frame count in the header of the file at `path`, from its first 64 bytes alone (the
// rest of the file is not judged); 0 when it cannot be opened or is of no version read.
int32_t PeekAnalysisFrameCount(const char16_t *path);

// Frees a reader result and everything it owns. Null is accepted.
void ReleaseAnalysisData(AnalysisData *data);

// Recomputes the checksum of a current file's bytes in place (nothing for a shorter or
// other buffer): for tools and tests that change a file on purpose and want the value
// checks, not the checksum, to judge it.
void SealAnalysisBytes(uint8_t *bytes, size_t size);

// The logarithmic codes: code q reads as floor * e^(q / 1024). One step is 0.0085 dB of
// amplitude, so rounding to the nearest code keeps every value within 0.0043 dB; the
// 65,536 codes span 1e-12 up to 6.2e15 (no analysis value comes near the top; a value
// above it is stored as the top, one at or under the floor as the floor).
constexpr double kAnalysisCodeSteps = 1024.0;
constexpr double kAnalysisFloor = 1e-12;
uint16_t QuantiseAnalysisValue(double value);
// The highest aperiodicity code: the last that reads as at most 1 (the writer stores 1
// there, 0.0015 dB under it). A file holding one above is refused.
constexpr uint16_t kAnalysisTopAperiodicityCode = 28294;
// The value a stored code reads as (from a table made once, so reading costs no
// exponential).
float AnalysisStoredValue(unsigned code);

// The linear codes of kAnalysisVersionLinear files. The floor keeps a stored 0 from
// reading as zero, whose logarithm the blend could not take.
constexpr double kAnalysisEnvelopeFloor = 1e-12;
constexpr double kAnalysisAperiodicityFloor = static_cast<double>(1e-12f);
uint16_t QuantiseLinearAnalysisValue(double value);
inline float LinearStoredValue(unsigned code, double floor) { return static_cast<float>(code / 65536.0 + floor); }
