#include "vocoder/common.h"

#include <algorithm>
#include <cmath>

#include "vocoder/fft.h"
#include "vocoder/portable_math.h"

namespace {

// The segment [x[k], x[k + 1]] that holds q and q's weight in it, searching on from the
// segment of the previous query: queries usually ascend (frequency axes), so the search
// only falls back to bisection when a query goes backwards. Needs x_length >= 2.
inline void Locate(const double *x, int x_length, double q, int *segment, double *weight) {
  int k = *segment;
  if (k > 0 && q < x[k]) {
    int lo = 0, hi = k;
    while (hi - lo > 1) {
      int mid = (lo + hi) / 2;
      if (x[mid] <= q) lo = mid; else hi = mid;
    }
    k = lo;
  }
  while (k < x_length - 2 && q >= x[k + 1]) ++k;
  const double dx = x[k + 1] - x[k];
  *weight = dx != 0.0 ? (q - x[k]) / dx : 0.0;
  *segment = k;
}

}  // namespace

extern "C" void interp1(const double *x, const double *y, int x_length, const double *xi,
                        int xi_length, double *yi) {
  if (x == nullptr || y == nullptr || xi == nullptr || yi == nullptr || xi_length <= 0) return;
  if (x_length <= 0) {
    for (int i = 0; i < xi_length; ++i) yi[i] = 0.0;
    return;
  }
  if (x_length == 1) {
    for (int i = 0; i < xi_length; ++i) yi[i] = y[0];
    return;
  }
  int k = 0;
  double t = 0.0;
  for (int i = 0; i < xi_length; ++i) {
    Locate(x, x_length, xi[i], &k, &t);
    yi[i] = y[k] + (y[k + 1] - y[k]) * t;
  }
}

namespace vocoder {

void Interp1Weights(const double *x, int x_length, const double *xi, int xi_length, int *segment, double *weight) {
  int k = 0;
  double t = 0.0;
  for (int i = 0; i < xi_length; ++i) {
    Locate(x, x_length, xi[i], &k, &t);
    segment[i] = k;
    weight[i] = t;
  }
}

int NextPowerOfTwo(int n) {
  int p = 1;
  while (p < n && p < (1 << 30)) p <<= 1;
  return p;
}

namespace {
inline uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
inline uint64_t SplitMix(uint64_t *x) {
  uint64_t z = (*x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}
inline uint64_t NextBits(RandomState *r) {
  const uint64_t result = Rotl(r->s[1] * 5, 7) * 9;
  const uint64_t t = r->s[1] << 17;
  r->s[2] ^= r->s[0];
  r->s[3] ^= r->s[1];
  r->s[1] ^= r->s[2];
  r->s[0] ^= r->s[3];
  r->s[2] ^= t;
  r->s[3] = Rotl(r->s[3], 45);
  return result;
}
}  // namespace

void SeedRandom(RandomState *state, uint64_t seed) {
  uint64_t x = seed;
  for (int i = 0; i < 4; ++i) state->s[i] = SplitMix(&x);
  state->spare = 0.0;
  state->has_spare = 0;
}

double RandomUniform(RandomState *state) {
  return static_cast<double>(NextBits(state) >> 11) * (1.0 / 9007199254740992.0);
}

void RandomGaussians(RandomState *state, double *out, int n) {
  int i = 0;
  if (n > 0 && state->has_spare) {
    state->has_spare = 0;
    out[i++] = state->spare;
  }
  // Polar method: two normal values per accepted pair, a chunk of pairs at a time.
  constexpr int kPairs = 128;
  double u[kPairs], v[kPairs], s[kPairs], log_s[kPairs];
  while (i < n) {
    const int pairs = std::min(kPairs, (n - i + 1) / 2);
    for (int p = 0; p < pairs; ++p) {
      do {
        u[p] = 2.0 * RandomUniform(state) - 1.0;
        v[p] = 2.0 * RandomUniform(state) - 1.0;
        s[p] = u[p] * u[p] + v[p] * v[p];
      } while (s[p] >= 1.0 || s[p] == 0.0);
    }
    LogArray(s, log_s, pairs);
    for (int p = 0; p < pairs; ++p) {
      const double m = std::sqrt(-2.0 * log_s[p] / s[p]);
      out[i++] = u[p] * m;
      if (i < n) {
        out[i++] = v[p] * m;
      } else {
        state->spare = v[p] * m;
        state->has_spare = 1;
      }
    }
  }
}

void MinimumPhaseSpectrum(const double *power, int fft_size, double *work_real,
                          fftw_complex *work_complex, fftw_complex *out) {
  const int half = fft_size / 2;
  // The per-bin functions go over chunks of bins at a time (the array forms are packed
  // code); the chunks live on the stack.
  constexpr int kChunk = 256;
  alignas(16) double a[kChunk], b[kChunk];
  for (int k0 = 0; k0 <= half; k0 += kChunk) {
    const int count = std::min(kChunk, half + 1 - k0);
    for (int i = 0; i < count; ++i) {
      double p = power[k0 + i];
      if (!(p > 1e-300)) p = 1e-300;  // also catches NaN
      if (p > 1e300) p = 1e300;
      a[i] = p;
    }
    LogArray(a, b, count);
    for (int i = 0; i < count; ++i) {
      work_complex[k0 + i][0] = 0.5 * b[i];  // the log of the magnitude
      work_complex[k0 + i][1] = 0.0;
    }
  }
  MinimumPhaseSpectrumOfLogMagnitude(fft_size, work_real, work_complex, out);
}

void MinimumPhaseSpectrumOfLogMagnitude(int fft_size, double *work_real, fftw_complex *work_complex,
                                        fftw_complex *out) {
  const int half = fft_size / 2;
  const FftPlanPair *plans = GetFftPlans(fft_size);
  constexpr int kChunk = 256;
  alignas(16) double a[kChunk], b[kChunk], phase[kChunk], s[kChunk], c[kChunk];
  fftw_execute_dft_c2r(plans->inverse, work_complex, work_real);  // real cepstrum x N
  // Fold the anti-causal half onto the causal half: the result's log spectrum then has
  // the same real part and the phase of a minimum-phase system.
  const double scale = 1.0 / fft_size;
  work_real[0] *= scale;
  for (int n = 1; n < half; ++n) work_real[n] *= 2.0 * scale;
  work_real[half] *= scale;
  for (int n = half + 1; n < fft_size; ++n) work_real[n] = 0.0;
  fftw_execute_dft_r2c(plans->forward, work_real, out);
  for (int k0 = 0; k0 <= half; k0 += kChunk) {
    const int count = std::min(kChunk, half + 1 - k0);
    for (int i = 0; i < count; ++i) {
      a[i] = out[k0 + i][0];
      phase[i] = out[k0 + i][1];
    }
    ExpArray(a, b, count);
    SinCosArray(phase, s, c, count);
    for (int i = 0; i < count; ++i) {
      out[k0 + i][0] = b[i] * c[i];
      out[k0 + i][1] = b[i] * s[i];
    }
  }
}

}  // namespace vocoder
