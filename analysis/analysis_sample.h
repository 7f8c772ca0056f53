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
// whole, holds what AnalyseSample writes (rate, frame period, FFT size, F0 range,
// envelope values, aperiodicity as the amplitude ratio) and still belongs to the sample: not older than it, and of the
// sample's rate and frame count. A sample that is gone leaves a valid file usable.
// judgeAge false leaves out the age test, for a file just made from the sample (whose
// time may lie in the future of the clock that dates the new file).
// Otherwise the reason: SORLIB_ERR_ANALYSIS_OPEN (no file), SORLIB_ERR_ANALYSIS_FORMAT
// (damaged, or not of this sample), SORLIB_ERR_NO_MEMORY.
int32_t CheckSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath, bool judgeAge = true);
