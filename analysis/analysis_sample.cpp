#include "analysis/analysis_sample.h"

#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/content_hash.h"
#include "analysis/wave_mono.h"
#include "include/sorlib.h"
#include "platform/file_times.h"
#include "platform/path.h"
#include "platform/system_error.h"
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
  // A peak of 0.5 gives a gain of 1 and stays; 0.1 gives 4.44 and becomes 0.444; 1.0 gives 0.57.
  double gain = (0.5 / peak) * 0.86 + 0.14;
  for (int32_t i = 0; i < length; ++i) x[i] *= gain;
  return gain;
}

int32_t AnalysisFftSize(int32_t sampleRate) {
  CheapTrickOption option;
  InitializeCheapTrickOption(sampleRate, &option);
  // The floor must be set before the size is asked for, because the size depends on it.
  option.f0_floor = kAnalysisEnvelopeF0Floor;
  return GetFFTSizeForCheapTrick(sampleRate, &option);
}

namespace {

// Why a sample's bytes could not be read through (after ClearLastSystemError): WAVE_OPEN
// when the system refused the open (missing, a folder, permissions: LastSystemError
// says which), WAVE_FORMAT when it opened but is no file to read (a pipe, cut short).
int32_t SampleReadFailure() {
  return sorane::LastSystemError().kind != sorane::SystemErrorKind::kNone ? SORLIB_ERR_WAVE_OPEN
                                                                           : SORLIB_ERR_WAVE_FORMAT;
}

// N rows of `bins` values in one block, with the row pointers the vocoder fills.
struct Rows {
  // `rows` points into `values`, so a copied Rows would still point at the original's storage.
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
  // The bytes are hashed before they are read for the analysis: a sample that changes
  // after this no longer matches the hash the file records, so the next run renews it.
  AnalysisSource source{};
  if (!sorane::ReadLastWriteTime(wavPath, source.writeStamp)) source.writeStamp = 0;
  // A sample that cannot be opened and one that is there but unreadable want different
  // remedies.
  sorane::ClearLastSystemError();
  if (!HashFile(wavPath, &source.hash, &source.size)) return SampleReadFailure();
  int32_t rate = 0, length = 0;
  ReadWaveMono(wavPath, &rate, &length, kWaveMonoQuery);
  if (length < 1) return SampleReadFailure();
  if (rate < kAnalysisMinRate || rate > kAnalysisMaxRate) return SORLIB_ERR_WAVE_FORMAT;
  double *x = ReadWaveMono(wavPath, &rate, &length, 0);
  // A length without samples is a sample that did not fit in memory.
  if (!x) return length > 0 ? SORLIB_ERR_NO_MEMORY : SORLIB_ERR_WAVE_FORMAT;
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
    // A stage fails only when it runs out of memory, leaving rows that are no analysis
    // (all unvoiced, or fully aperiodic): no file is written from them.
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
                                      envelope.rows.data(), aperiodicity.rows.data(), &source)
                  : SORLIB_ERR_NO_MEMORY;
  } catch (const std::bad_alloc &) {
    result = SORLIB_ERR_NO_MEMORY;  // no file either
  }
  std::free(x);
  return result;
}

int32_t CheckSampleSource(const char16_t *wavPath, const AnalysisSource &source) {
  uint64_t hash = 0, size = 0;
  sorane::ClearLastSystemError();
  if (!HashFile(wavPath, &hash, &size)) return SampleReadFailure();
  return hash == source.hash && size == source.size ? SORLIB_OK : SORLIB_ERR_ANALYSIS_FORMAT;
}

int32_t CheckSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath) {
  AnalysisFileHeader header;
  int32_t result = CheckAnalysisFile(analysisPath, &header);
  if (result != SORLIB_OK) return result;
  // A file of the linear coding, or one that records no sample, is made again once.
  if (header.version != kAnalysisVersion || header.source.hash == 0 || header.framePeriod != kAnalysisFramePeriod ||
      header.fftSize != AnalysisFftSize(header.sampleRate))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  result = CheckSampleSource(wavPath, header.source);
  if (result != SORLIB_OK) return result;
  // The same bytes under analysis settings of another build.
  int32_t rate = 0, length = 0;
  ReadWaveMono(wavPath, &rate, &length, kWaveMonoQuery);
  if (rate != header.sampleRate || header.frames != GetSamplesForHarvest(rate, length, kAnalysisFramePeriod))
    return SORLIB_ERR_ANALYSIS_FORMAT;
  return CheckAnalysisValues(analysisPath, kAnalysisF0Floor, kAnalysisF0Ceil);
}

int32_t ReadSampleAnalysis(const char16_t *wavPath, const char16_t *analysisPath, AnalysisData **out,
                           int32_t firstFrame, int32_t endFrame) {
  if (!out) return SORLIB_ERR_INVALID_ARG;
  AnalysisFileImage image;
  int32_t result = ReadAnalysisImage(analysisPath, &image);
  if (result == SORLIB_ERR_ANALYSIS_OPEN) return result;  // no file: *out untouched, as the reader leaves it
  *out = nullptr;
  if (result != SORLIB_OK) return result;
  int32_t first = 0, end = 0;
  ClampAnalysisRange(image.header.frames, firstFrame, endFrame, &first, &end);
  result = DecodeAnalysisImage(image, first, end, out);
  if (result != SORLIB_OK || image.header.source.hash == 0) return result;
  result = CheckSampleSource(wavPath, image.header.source);
  if (result != SORLIB_OK) {
    ReleaseAnalysisData(*out);
    *out = nullptr;
  }
  return result;
}
