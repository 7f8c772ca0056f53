// The resampler's filter sum, one source compiled twice: for the baseline (resampler.cpp)
// and for AVX2 (resampler_avx2.cpp, without fused multiply-adds), which the resampler
// takes where the processor has it. Both give the same bits.
#pragma once
#include <cstdint>

namespace audio::resampler_kernels {

// Four sums side by side, added in a fixed order: four times the speed of one chain of
// additions, and the same bits whatever the compiler makes of the loop (AVX2 holds the
// four in one register, the baseline in two). taps is a multiple of four.
inline double DotLoop(const double *window, const double *row, int32_t taps) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (int32_t m = 0; m < taps; m += 4) {
    a0 += window[m] * row[m];
    a1 += window[m + 1] * row[m + 1];
    a2 += window[m + 2] * row[m + 2];
    a3 += window[m + 3] * row[m + 3];
  }
  return (a0 + a1) + (a2 + a3);
}

double DotBaseline(const double *window, const double *row, int32_t taps);
double DotAvx2(const double *window, const double *row, int32_t taps);

}  // namespace audio::resampler_kernels
