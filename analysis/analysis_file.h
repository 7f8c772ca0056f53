// Analysis files: the F0, spectral envelope and aperiodicity of one sample, stored
// beside it as "<sample>.orv", and the frame-range reader the renderer uses.
#pragma once
#include <cstdint>

constexpr uint32_t kAnalysisVersion = 0x00010002u;
constexpr int32_t kAnalysisHeaderSize = 64;
// What the header's word at offset 20 says of the aperiodicity rows. Files of earlier
// releases hold 0 there and the square of the ratio in the rows; they are made again.
constexpr int32_t kAnalysisAmplitudeRatio = 1;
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

// The size in bytes of a file with `frames` frames of FFT size `fftSize`.
int64_t AnalysisFileSize(int32_t frames, int32_t fftSize);

// Writes the file at `path` from N frames of F/2 + 1 bins each. The data goes to a
// temporary file in the same folder that replaces `path` only when every byte was
// written, so a failed write never leaves a file that looks valid.
// SORLIB_OK, SORLIB_ERR_ANALYSIS_CREATE (cannot be created or put in place),
// SORLIB_ERR_ANALYSIS_WRITE (written short), SORLIB_ERR_INVALID_ARG (null arrays,
// N < 1 or F not a power of two of at least 64).
int32_t WriteAnalysisFile(const char16_t *path, int32_t sampleRate, double framePeriod, int32_t frameCount,
                          int32_t fftSize, const double *f0, const double *const *envelope,
                          const double *const *aperiodicity);

// Reads the file at `path`: all of F0 and the rows of frames firstFrame..endFrame-1
// (clamped to the file; firstFrame >= endFrame reads every row). On SORLIB_OK *out is a
// new AnalysisData. SORLIB_ERR_ANALYSIS_OPEN leaves *out alone; SORLIB_ERR_ANALYSIS_FORMAT
// (wrong magic or version, a header that does not describe a file of this size or holds
// a sample rate or frame period no analysis writes, an F0 that is negative or not finite,
// a read that came short) and SORLIB_ERR_NO_MEMORY set it to null.
int32_t ReadAnalysisFile(const char16_t *path, AnalysisData **out, int32_t firstFrame, int32_t endFrame);

// What a file's header says.
struct AnalysisFileHeader {
  int32_t frames;
  int32_t sampleRate;
  int32_t fftSize;
  int32_t aperiodicityKind;  // kAnalysisAmplitudeRatio, or 0 from an earlier release
  double framePeriod;
};

// SORLIB_OK for a file whose header the reader accepts and whose length is the one the
// header calls for (its values then in *header, when given); SORLIB_ERR_ANALYSIS_OPEN or
// SORLIB_ERR_ANALYSIS_FORMAT. The rows are not read.
int32_t CheckAnalysisFile(const char16_t *path, AnalysisFileHeader *header = nullptr);

// Reads the whole file and judges its values: every F0 finite and either 0 or within
// f0Floor..f0Ceil, and no envelope row stored at the top of the scale in every bin (what
// a block of 0xFF bytes reads as; no recording has that much power up to the highest
// bin). The stored aperiodicity cannot leave 0..1. SORLIB_OK, SORLIB_ERR_ANALYSIS_OPEN,
// SORLIB_ERR_ANALYSIS_FORMAT or SORLIB_ERR_NO_MEMORY.
int32_t CheckAnalysisValues(const char16_t *path, double f0Floor, double f0Ceil);

// The frame count in the header of the file at `path`, from its first 64 bytes alone (the
// rest of the file is not judged); 0 when it cannot be opened or is not of this version.
int32_t PeekAnalysisFrameCount(const char16_t *path);

// Frees a reader result and everything it owns. Null is accepted.
void ReleaseAnalysisData(AnalysisData *data);

// The stored form of an envelope or aperiodicity value.
uint16_t QuantiseAnalysisValue(double value);

// The value a stored code reads as. The floor keeps a stored 0 from reading as zero,
// whose logarithm the blend could not take.
constexpr double kAnalysisEnvelopeFloor = 1e-12;
constexpr double kAnalysisAperiodicityFloor = static_cast<double>(1e-12f);
inline float AnalysisStoredValue(unsigned code, double floor) { return static_cast<float>(code / 65536.0 + floor); }
