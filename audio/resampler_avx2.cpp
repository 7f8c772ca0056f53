// The resampler's filter sum compiled for AVX2 (see the root CMakeLists.txt); called only
// where the processor has it.
#include "audio/resampler_kernels.h"

namespace audio::resampler_kernels {

double DotAvx2(const double *window, const double *row, int32_t taps) { return DotLoop(window, row, taps); }

}  // namespace audio::resampler_kernels
