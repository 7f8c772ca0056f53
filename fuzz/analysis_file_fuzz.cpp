// libFuzzer target for the analysis file reader. The first five bytes choose the frame
// range (two 16-bit values, and a byte that may swap either for an end of the int32
// range); the rest is the file.
#include <cmath>
#include <cstdint>

#include "analysis/analysis_file.h"
#include "fuzz/fuzz_support.h"
#include "include/sorlib.h"

namespace {


constexpr size_t kHead = 5;

int32_t PickFrame(int16_t small, unsigned mode) {
  switch (mode % 4) {
    case 1: return INT32_MIN;
    case 2: return INT32_MAX;
    default: return small;
  }
}

bool Row(const float *row, int32_t bins, float floor) {
  for (int32_t k = 0; k < bins; ++k)
    if (!(row[k] >= floor && row[k] <= 1.0f + floor)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead) return 0;
  const int32_t firstFrame = PickFrame(fuzzsupport::Le16s(data), data[4]);
  const int32_t endFrame = PickFrame(fuzzsupport::Le16s(data + 2), data[4] >> 2);
  fuzzsupport::InputFile input("analysis-fuzz", ".orv", data + kHead, size - kHead);
  if (!input.ok()) return 0;

  AnalysisData *result = reinterpret_cast<AnalysisData *>(1);
  const int32_t code = ReadAnalysisFile(input.path(), &result, firstFrame, endFrame);
  const int32_t check = CheckAnalysisFile(input.path());
  if (code != SORLIB_OK) {
    Check(code == SORLIB_ERR_ANALYSIS_FORMAT || code == SORLIB_ERR_NO_MEMORY);
    Check(result == nullptr);
    Check(check == SORLIB_ERR_ANALYSIS_FORMAT || code == SORLIB_ERR_NO_MEMORY);
    return 0;
  }
  // The test the analysis run makes must accept every file the reader accepts.
  Check(check == SORLIB_OK);
  Check(result != nullptr);
  const int32_t n = result->frameTotal;
  const int32_t f = result->fftSize;
  Check(n >= 1 && f >= 64 && (f & (f - 1)) == 0);
  Check(static_cast<int64_t>(size - kHead) == AnalysisFileSize(n, f));
  Check(0 <= result->firstFrame && result->firstFrame < result->endFrame && result->endFrame <= n);
  if (firstFrame >= endFrame) Check(result->firstFrame == 0 && result->endFrame == n);
  if (firstFrame < endFrame && firstFrame >= 0 && endFrame <= n)
    Check(result->firstFrame == firstFrame && result->endFrame == endFrame);
  Check(result->f0 && result->envelope && result->aperiodicity);
  const int32_t bins = f / 2 + 1;
  for (int32_t i = 0; i < n; ++i) {
    const bool read = i >= result->firstFrame && i < result->endFrame;
    Check((result->envelope[i] != nullptr) == read && (result->aperiodicity[i] != nullptr) == read);
    if (!read) continue;
    Check(Row(result->envelope[i], bins, 1e-12f) && Row(result->aperiodicity[i], bins, 1e-12f));
  }
  ReleaseAnalysisData(result);
  return 0;
}
