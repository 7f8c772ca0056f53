// libFuzzer target for the analysis file reader. The first five bytes choose the frame
// range (two 16-bit values, and a byte that may swap either for an end of the int32
// range, and whose top bit makes the checksum of a current file right before it is
// read, so that the checks behind it are reached); the rest is the file.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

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

bool Within(const float *row, int32_t bins, float low, float high) {
  for (int32_t k = 0; k < bins; ++k)
    if (!(row[k] >= low && row[k] <= high)) return false;
  return true;
}

// ReadAnalysisCodes's choice: the frames of the request, codes always.
bool Requested(const AnalysisFileHeader &, void *context, int32_t *first, int32_t *end) {
  const int32_t *frames = static_cast<const int32_t *>(context);
  *first = frames[0];
  *end = frames[1];
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < kHead) return 0;
  const int32_t firstFrame = PickFrame(fuzzsupport::Le16s(data), data[4]);
  const int32_t endFrame = PickFrame(fuzzsupport::Le16s(data + 2), data[4] >> 2);
  std::vector<uint8_t> file(data + kHead, data + size);
  if (data[4] & 0x80) SealAnalysisBytes(file.data(), file.size());
  fuzzsupport::InputFile input("analysis-fuzz", ".orv", file.data(), file.size());
  if (!input.ok()) return 0;

  AnalysisData *result = reinterpret_cast<AnalysisData *>(1);
  const int32_t code = ReadAnalysisFile(input.path(), &result, firstFrame, endFrame);
  const int32_t header = CheckAnalysisFile(input.path());
  // With the widest F0 range the value check refuses exactly what the reader refuses,
  // and besides only rows at the top of the scale.
  const int32_t values = CheckAnalysisValues(input.path(), 0.0, DBL_MAX);
  // The one-pass reader of codes judges a current file as the reader does, and keeps
  // the codes its values are read from.
  int32_t frames[2] = {firstFrame, endFrame};
  AnalysisCodes codes;
  const int32_t coded = ReadAnalysisCodes(input.path(), Requested, frames, &codes);
  Check(coded == (codes.codes ? SORLIB_OK : coded) && (codes.codes != nullptr) == (codes.f0 != nullptr));
  if (codes.codes) {
    Check(code == SORLIB_OK && codes.header.version == kAnalysisVersion);
    Check(codes.firstFrame == result->firstFrame && codes.endFrame == result->endFrame);
    const int32_t bins = codes.header.fftSize / 2 + 1;
    for (int32_t i = 0; i < codes.header.frames; ++i) Check(codes.f0[i] == result->f0[i]);
    for (int32_t i = codes.firstFrame; i < codes.endFrame; ++i)
      for (int32_t k = 0; k < bins; ++k) {
        const uint16_t *row = codes.codes + static_cast<size_t>(i - codes.firstFrame) * 2 * bins;
        Check(AnalysisStoredValue(row[k]) == result->envelope[i][k]);
        Check(AnalysisStoredValue(row[bins + k]) == result->aperiodicity[i][k]);
      }
  } else if (coded == SORLIB_OK) {
    Check(header == SORLIB_OK && codes.header.version == kAnalysisVersionLinear);  // its header judged alone
  } else {
    Check(code != SORLIB_OK || coded == SORLIB_ERR_NO_MEMORY);
  }
  std::free(codes.f0);
  std::free(codes.codes);
  if (code != SORLIB_OK) {
    Check(code == SORLIB_ERR_ANALYSIS_FORMAT || code == SORLIB_ERR_NO_MEMORY);
    Check(result == nullptr);
    if (code == SORLIB_ERR_ANALYSIS_FORMAT) Check(values == SORLIB_ERR_ANALYSIS_FORMAT);
    return 0;
  }
  // The tests the analysis run makes must accept every header the reader accepts.
  Check(header == SORLIB_OK);
  Check(values == SORLIB_OK || values == SORLIB_ERR_ANALYSIS_FORMAT);
  Check(result != nullptr);
  const int32_t n = result->frameTotal;
  const int32_t f = result->fftSize;
  Check(n >= 1 && f >= 64 && (f & (f - 1)) == 0);
  Check(static_cast<int64_t>(file.size()) == AnalysisFileSize(n, f));
  Check(0 <= result->firstFrame && result->firstFrame < result->endFrame && result->endFrame <= n);
  if (firstFrame >= endFrame) Check(result->firstFrame == 0 && result->endFrame == n);
  if (firstFrame < endFrame && firstFrame >= 0 && endFrame <= n)
    Check(result->firstFrame == firstFrame && result->endFrame == endFrame);
  Check(result->f0 && result->envelope && result->aperiodicity);
  for (int32_t i = 0; i < n; ++i) Check(std::isfinite(result->f0[i]) && result->f0[i] >= 0.0);
  const int32_t bins = f / 2 + 1;
  // Every code reads as a positive finite value; an aperiodicity never above 1.
  const float top = AnalysisStoredValue(65535);
  bool saturated = false;
  for (int32_t i = 0; i < n; ++i) {
    const bool read = i >= result->firstFrame && i < result->endFrame;
    Check((result->envelope[i] != nullptr) == read && (result->aperiodicity[i] != nullptr) == read);
    if (!read) continue;
    Check(Within(result->envelope[i], bins, 1e-12f, top) && Within(result->aperiodicity[i], bins, 1e-12f, 1.0f));
    bool allTop = true;
    for (int32_t k = 0; allTop && k < bins; ++k)
      allTop = result->envelope[i][k] == top || result->envelope[i][k] == static_cast<float>(65535 / 65536.0 + 1e-12);
    saturated = saturated || allTop;
  }
  // A refusal by the value check of a file the reader took has a saturated row (one in
  // the rows read, when they are all of them).
  if (values != SORLIB_OK && result->firstFrame == 0 && result->endFrame == n) Check(saturated);
  ReleaseAnalysisData(result);
  return 0;
}
