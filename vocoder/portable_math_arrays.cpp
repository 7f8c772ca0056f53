#include "vocoder/portable_math_arrays.h"

#include "vocoder/portable_math.h"
#include "vocoder/portable_math_kernels.h"

namespace vocoder {

namespace portable_math_arrays {

const Kernels kBaseline = {ExpLoop, LogLoop, SinCosLoop, ScaledExpLoop, ScaledExpOverLoop, SqrtLoop, SplitLogPowersLoop,
                        ExactSinLoop, ExactCosLoop, ExactLogLoop, ExactExpLoop};

bool Avx2Available() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  // Also checks that the system saves the wide registers.
  static const bool available = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return available;
#else
  return false;
#endif
}

}  // namespace portable_math_arrays

namespace {

// AVX2 does the same operations on four elements instead of two: about twice as fast,
// the same bits (no fused multiply-adds: they are a separate extension, not enabled).
const portable_math_arrays::Kernels &Chosen() {
  static const portable_math_arrays::Kernels *const chosen =
      portable_math_arrays::Avx2Available() ? &portable_math_arrays::kAvx2 : &portable_math_arrays::kBaseline;
  return *chosen;
}

}  // namespace

void ExpArray(const double *x, double *y, int n) { Chosen().exp(x, y, n); }
void LogArray(const double *x, double *y, int n) { Chosen().log(x, y, n); }
void SinCosArray(const double *x, double *sin_out, double *cos_out, int n) { Chosen().sincos(x, sin_out, cos_out, n); }
void ScaledExpArray(double *x, double a, double b, int n) { Chosen().scaled_exp(x, a, b, n); }
void ScaledExpOverArray(double *x, double a, const double *d, int n) { Chosen().scaled_exp_over(x, a, d, n); }
void SqrtArray(double *x, int n) { Chosen().sqrt(x, n); }
void SplitLogPowersArray(double *e, double *l, int n) { Chosen().split_log_powers(e, l, n); }
void ExactSinArray(const double *x, double *y, int n) { Chosen().exact_sin(x, y, n); }
void ExactCosArray(const double *x, double *y, int n) { Chosen().exact_cos(x, y, n); }
void ExactLogArray(const double *x, double *y, int n) { Chosen().exact_log(x, y, n); }
void ExactExpArray(const double *x, double *y, int n) { Chosen().exact_exp(x, y, n); }

}  // namespace vocoder
