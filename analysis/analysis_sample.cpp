#include "analysis/analysis_sample.h"

#include <cmath>
#include <cstdlib>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/wave_mono.h"
#include "include/sorlib.h"
#include "platform/file_times.h"
#include "platform/path.h"
#include "vocoder/cheaptrick.h"
#include "vocoder/d4c.h"
#include "vocoder/harvest.h"

double NormalisePeak(double *x, int32_t length) {
  double peak = 0.0;
  for (int32_t i = 0; i < length; ++i) {
    double a = std::fabs(x[i]);
    if (a > peak) peak = a;
  }
  if (peak == 0.0) return 1.0;
  double gain = (0.5 / peak) * 0.86 + 0.14;
  for (int32_t i = 0; i < length; ++i) x[i] *= gain;
  return gain;
}

int32_t AnalysisFftSize(int32_t sampleRate) {
  CheapTrickOption option;
  InitializeCheapTrickOption(sampleRate, &option);
  option.f0_floor = kAnalysisEnvelopeF0Floor;
  return GetFFTSizeForCheapTrick(sampleRate, &option);
}

namespace {

// N rows of `bins` values in one block, with the row pointers the vocoder fills.
struct Rows {
  std::vector<double> values;
  std::vector<double *> rows;
  void Make(int32_t n, int32_t bins) {
    values.assign(static_cast<size_t>(n) * static_cast<size_t>(bins), 0.0);
    rows.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) rows[i] = values.data() + static_cast<size_t>(i) * bins;
  }
};

}  // namespace

int32_t AnalyseSample(const char16_t *wavPath, const char16_t *analysisPath, double f0Floor, double f0Ceil) {
  int32_t rate = 0, length = 0;
  ReadWaveMono(wavPath, &rate, &length, kWaveMonoQuery);
  // A missing sample and one that is there but unreadable want different remedies.
  if (length < 1) return sorane::PathExists(wavPath) ? SORLIB_ERR_WAVE_FORMAT : SORLIB_ERR_WAVE_OPEN;
  if (rate < kAnalysisMinRate || rate > kAnalysisMaxRate) return SORLIB_ERR_WAVE_FORMAT;
  double *x = ReadWaveMono(wavPath, &rate, &length, 0);
  if (!x || length < 1) {
    std::free(x);
    return SORLIB_ERR_WAVE_FORMAT;
  }
  NormalisePeak(x, length);

  HarvestOption harvest;
  InitializeHarvestOption(&harvest);
  harvest.f0_floor = f0Floor;
  harvest.f0_ceil = f0Ceil;
  harvest.frame_period = kAnalysisFramePeriod;
  const int32_t n = GetSamplesForHarvest(rate, length, kAnalysisFramePeriod);

  CheapTrickOption cheapTrick;
  InitializeCheapTrickOption(rate, &cheapTrick);
  cheapTrick.q1 = kAnalysisQ1;
  cheapTrick.f0_floor = kAnalysisEnvelopeF0Floor;
  cheapTrick.fft_size = AnalysisFftSize(rate);
  const int32_t fftSize = cheapTrick.fft_size;

  D4COption d4c;
  InitializeD4COption(&d4c);
  d4c.threshold = kAnalysisThreshold;

  int32_t result;
  try {
    std::vector<double> positions(static_cast<size_t>(n)), f0(static_cast<size_t>(n));
    Rows envelope, aperiodicity;
    envelope.Make(n, fftSize / 2 + 1);
    aperiodicity.Make(n, fftSize / 2 + 1);
    // A stage that ran out of memory leaves rows that are no analysis (all unvoiced,
    // or fully aperiodic): no file is written from them.
    bool made = Harvest(x, length, rate, &harvest, positions.data(), f0.data()) != 0;
    // The file promises F0 within the search range; a value that strays from it (which
    // Harvest does not make) would make the file look damaged on every later check.
    for (double &v : f0)
      if (!(v > 0.0)) v = 0.0;
      else if (v < f0Floor) v = f0Floor;
      else if (v > f0Ceil) v = f0Ceil;
    made = made && CheapTrick(x, length, rate, positions.data(), f0.data(), n, &cheapTrick, envelope.rows.data()) != 0;
    made = made && D4C(x, length, rate, positions.data(), f0.data(), n, fftSize, &d4c, aperiodicity.rows.data()) != 0;
    result = made ? WriteAnalysisFile(analysisPath, rate, kAnalysisFramePeriod, n, fftSize, f0.data(),
                                      envelope.rows.data(), aperiodicity.rows.data())
                  : SORLIB_ERR_ANALYSIS_CREATE;
  } catch (...) {
    result = SORLIB_ERR_ANALYSIS_CREATE;  // out of memory: no file either
  }
  std::free(x);
  return result;
}

int32_t CheckSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath, bool judgeAge) {
  AnalysisFileHeader header;
  int32_t result = CheckAnalysisFile(analysisPath, &header);
  if (result != SORLIB_OK) return result;
  if (header.framePeriod != kAnalysisFramePeriod || header.fftSize != AnalysisFftSize(header.sampleRate) ||
      header.aperiodicityKind != kAnalysisAmplitudeRatio)
    return SORLIB_ERR_ANALYSIS_FORMAT;
  int32_t rate = 0, length = 0;
  ReadWaveMono(wavPath, &rate, &length, kWaveMonoQuery);
  if (length > 0) {
    // A sample that was recorded or cut again since its analysis.
    if (rate != header.sampleRate || header.frames != GetSamplesForHarvest(rate, length, kAnalysisFramePeriod))
      return SORLIB_ERR_ANALYSIS_FORMAT;
    int64_t sampleTime = 0, analysisTime = 0;
    if (judgeAge && sorane::ReadLastWriteTime(wavPath, sampleTime) && sorane::ReadLastWriteTime(analysisPath, analysisTime) &&
        sampleTime > analysisTime)
      return SORLIB_ERR_ANALYSIS_FORMAT;
  }
  return CheckAnalysisValues(analysisPath, kAnalysisF0Floor, kAnalysisF0Ceil);
}
