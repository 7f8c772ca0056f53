// Helpers shared by the vocoder's algorithms: linear interpolation (public), and the
// small internal pieces (random generator, power-of-two sizes, minimum-phase spectra).
#ifndef SORANE_VOCODER_COMMON_H_
#define SORANE_VOCODER_COMMON_H_

#ifdef __cplusplus
extern "C" {
#endif

// Linear interpolation of y over an increasing axis x (x_length points, at least 1) at
// the query points xi. A query below x[0] or above x[x_length - 1] extrapolates the
// first or last segment; with a single point the result is y[0] everywhere.
void interp1(const double *x, const double *y, int x_length, const double *xi,
             int xi_length, double *yi);

#ifdef __cplusplus
}

#include <cstdint>

#include <fftw3.h>

namespace vocoder {

constexpr double kPi = 3.14159265358979323846;

// Where interp1 takes each query point of xi: on segment [x[s], x[s + 1]] at weight w,
// so that interp1 gives y[s] + (y[s + 1] - y[s]) * w there. For many y over one pair of
// axes (the formant shift of every frame). Needs x_length >= 2.
void Interp1Weights(const double *x, int x_length, const double *xi, int xi_length, int *segment, double *weight);

// Smallest power of two that is >= n (n >= 1).
int NextPowerOfTwo(int n);

// A small, fast generator (xoshiro-style) whose state lives with its user: each
// synthesizer owns one, so that no two threads ever share random state.
struct RandomState {
  uint64_t s[4];
  double spare;
  int has_spare;
};
void SeedRandom(RandomState *state, uint64_t seed);
double RandomUniform(RandomState *state);   // [0, 1)
// n values of mean 0 and variance 1, the logarithms of a run of them taken at once.
void RandomGaussians(RandomState *state, double *out, int n);

// Minimum-phase spectrum whose squared magnitude is the given half spectrum of powers
// (fft_size/2 + 1 non-negative values), by folding the real cepstrum. work_real holds
// fft_size doubles and work_complex fft_size/2 + 1 values, both from fftw_malloc; the
// result goes to out (fft_size/2 + 1 values, may not alias the work arrays).
void MinimumPhaseSpectrum(const double *power, int fft_size, double *work_real,
                          fftw_complex *work_complex, fftw_complex *out);

// The same from the log magnitude (half the powers' natural logarithm, finite) already
// in work_complex (imaginary parts 0), which it overwrites.
void MinimumPhaseSpectrumOfLogMagnitude(int fft_size, double *work_real, fftw_complex *work_complex,
                                        fftw_complex *out);

inline bool IsFiniteNumber(double v) { return v - v == 0.0; }

}  // namespace vocoder

#endif  // __cplusplus

#endif  // SORANE_VOCODER_COMMON_H_
