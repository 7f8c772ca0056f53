// libFuzzer target for the analysis run's value check, and the check of a file against
// its sample. The first byte: bit 0 makes the checksum of a current file right (so the
// value checks behind it are reached), bit 1 judges F0 against the analysis's search
// range instead of any non-negative value; the rest is the file. No sample exists.
#include <cfloat>
#include <cmath>
#include <vector>

#include "analysis/analysis_file.h"
#include "analysis/analysis_sample.h"
#include "fuzz/fuzz_support.h"
#include "include/sorlib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  std::vector<uint8_t> file(data + 1, data + size);
  if (data[0] & 1) SealAnalysisBytes(file.data(), file.size());
  const bool searchRange = (data[0] & 2) != 0;
  const double floor = searchRange ? kAnalysisF0Floor : 0.0, ceil = searchRange ? kAnalysisF0Ceil : DBL_MAX;
  fuzzsupport::InputFile input("values-fuzz", ".orv", file.data(), file.size());
  if (!input.ok()) return 0;

  const int32_t values = CheckAnalysisValues(input.path(), floor, ceil);
  Check(values == SORLIB_OK || values == SORLIB_ERR_ANALYSIS_FORMAT || values == SORLIB_ERR_NO_MEMORY);
  // A file is never valid for a sample that is not there, nor read for singing as if it were.
  const std::u16string wav = std::u16string(input.path()) + u".missing.wav";
  const int32_t sample = CheckSampleAnalysis(wav.c_str(), input.path());
  Check(sample != SORLIB_OK);
  AnalysisData *sung = nullptr;
  const int32_t read = ReadSampleAnalysis(wav.c_str(), input.path(), &sung, 0, 0);
  AnalysisSource source{};
  AnalysisData *data0 = nullptr;
  const int32_t plain = ReadAnalysisFile(input.path(), &data0, 0, 0, &source);
  if (read == SORLIB_OK) Check(plain == SORLIB_OK && source.hash == 0 && sung != nullptr);
  if (plain == SORLIB_OK && source.hash != 0) Check(read == SORLIB_ERR_WAVE_OPEN && sung == nullptr);
  ReleaseAnalysisData(sung);
  if (values != SORLIB_OK) {
    ReleaseAnalysisData(data0);
    return 0;
  }
  // What the check accepts, the reader reads, and it holds what the check promised.
  Check(plain == SORLIB_OK && data0 != nullptr);
  const int32_t bins = data0->fftSize / 2 + 1;
  const float top = AnalysisStoredValue(65535);
  for (int32_t i = 0; i < data0->frameTotal; ++i) {
    const double f0 = data0->f0[i];
    Check(f0 == 0.0 || (f0 >= floor && f0 <= ceil));
    bool allTop = true;
    for (int32_t k = 0; allTop && k < bins; ++k)
      allTop = data0->envelope[i][k] == top || data0->envelope[i][k] == static_cast<float>(65535 / 65536.0 + 1e-12);
    Check(!allTop);
    for (int32_t k = 0; k < bins; ++k) Check(data0->aperiodicity[i][k] <= 1.0f);
  }
  ReleaseAnalysisData(data0);
  return 0;
}
