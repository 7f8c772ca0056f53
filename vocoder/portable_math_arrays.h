// The two compilations of the elementary functions' array forms, for the tests and the
// benchmarks: ExpArray, LogArray and SinCosArray (portable_math.h) take the AVX2 one
// where the processor has it. Both give the same bits.
#ifndef SORANE_VOCODER_PORTABLE_MATH_ARRAYS_H_
#define SORANE_VOCODER_PORTABLE_MATH_ARRAYS_H_

namespace vocoder::portable_math_arrays {

struct Kernels {
  void (*exp)(const double *x, double *y, int n);
  void (*log)(const double *x, double *y, int n);
  void (*sincos)(const double *x, double *sin_out, double *cos_out, int n);
  void (*scaled_exp)(double *x, double a, double b, int n);
  void (*scaled_exp_over)(double *x, double a, const double *d, int n);
  void (*sqrt)(double *x, int n);
  void (*split_log_powers)(double *e, double *l, int n);
  void (*exact_sin)(const double *x, double *y, int n);  // ExactSinArray
  void (*exact_cos)(const double *x, double *y, int n);  // ExactCosArray
  void (*exact_log)(const double *x, double *y, int n);  // ExactLogArray
  void (*exact_exp)(const double *x, double *y, int n);  // ExactExpArray
};

extern const Kernels kBaseline;  // SSE2: every x86-64 processor
extern const Kernels kAvx2;      // only where Avx2Available()
bool Avx2Available();

}  // namespace vocoder::portable_math_arrays

#endif  // SORANE_VOCODER_PORTABLE_MATH_ARRAYS_H_
