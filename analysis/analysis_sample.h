// The analysis of one sample: its WAV read as mono, peak-normalised, analysed into F0,
// spectral envelope and aperiodicity, and written as its analysis file.
#pragma once
#include <cstdint>

// The fixed settings of every analysis.
constexpr double kAnalysisF0Floor = 110.0;
constexpr double kAnalysisF0Ceil = 784.0;
constexpr double kAnalysisFramePeriod = 5.0;
constexpr double kAnalysisQ1 = -0.15;
constexpr double kAnalysisEnvelopeF0Floor = 71.0;
constexpr double kAnalysisThreshold = 0.3;
// Sample rates the analysis serves; outside them the FFT size or the F0 range makes no
// sense, and a damaged header could ask for gigabytes.
constexpr int32_t kAnalysisMinRate = 8000;
constexpr int32_t kAnalysisMaxRate = 384000;

// Scales x so that its peak p becomes 0.43 + 0.14 p: quiet recordings are raised, full-scale
// ones lowered. Returns the gain, (0.5 / p) * 0.86 + 0.14, or 1 for silence (left as it is).
double NormalisePeak(double *x, int32_t length);

// The FFT size of the envelope and aperiodicity rows for a sample rate: 2048 at 44,100
// and 48,000 Hz, 4096 at 96,000 Hz.
int32_t AnalysisFftSize(int32_t sampleRate);

// Analyses the WAV at wavPath at its own sample rate and writes analysisPath.
// SORLIB_ERR_WAVE_OPEN when there is no file at wavPath, SORLIB_ERR_WAVE_FORMAT when it
// gives no samples (cut short, unsupported, empty) or has a rate outside the range
// above, SORLIB_ERR_ANALYSIS_CREATE when memory runs out in the analysis (no file is
// written then), or the writer's result.
int32_t AnalyseSample(const char16_t *wavPath, const char16_t *analysisPath, double f0Floor, double f0Ceil);

// Whether the analysis file of a sample can be sung from as it is: SORLIB_OK when it is
// whole (its checksum holds), of the current coding, holds what AnalyseSample writes
// (rate, frame period, FFT size, F0 range, envelope values) and was made from the bytes
// the sample holds now (its size and hash). Otherwise the reason: SORLIB_ERR_ANALYSIS_OPEN
// (no file), SORLIB_ERR_ANALYSIS_FORMAT (damaged, of the linear coding, recording no
// sample, or not of this sample's bytes), SORLIB_ERR_WAVE_OPEN (the sample is gone),
// SORLIB_ERR_WAVE_FORMAT (it is there but cannot be read), SORLIB_ERR_NO_MEMORY.
int32_t CheckSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath);

struct AnalysisData;
struct AnalysisSource;
// ReadAnalysisFile for singing: a file that records its sample is read only while the
// sample holds those bytes, so a sample replaced, or gone, never sings its old analysis
// (then the reason, as CheckSampleAnalysis gives it, and *out null). A file that records
// none (the linear coding) is read as it is, until the next run renews it.
int32_t ReadSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath, AnalysisData **out,
                           int32_t firstFrame, int32_t endFrame);

// Whether the sample at wavPath is still the one `source` records: SORLIB_OK, the
// sample's own failure when it cannot be read (SORLIB_ERR_WAVE_OPEN or
// SORLIB_ERR_WAVE_FORMAT, as CheckSampleAnalysis gives them), or
// SORLIB_ERR_ANALYSIS_FORMAT when its bytes are others.
int32_t CheckSampleSource(const char16_t *wavPath, const AnalysisSource &source);
