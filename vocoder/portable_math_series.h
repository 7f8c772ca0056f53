// The series of sin and cos on the reduced argument, shared by the scalar functions and
// by the array forms that must give their bits: one copy of the code, so the same
// operations in the same order. Internal linkage: each file that includes it (some are
// compiled for AVX2) keeps its own code.
#ifndef SORANE_VOCODER_PORTABLE_MATH_SERIES_H_
#define SORANE_VOCODER_PORTABLE_MATH_SERIES_H_

namespace vocoder {

namespace {

// sin(r + lo) for |r| <= pi/4 + a little as a head r and a tail, Taylor to r^17.
inline double SinTail(double r, double lo) {
  const double z = r * r;
  // The series in z evaluated in pairs (Estrin's scheme): a shorter chain of dependent
  // operations than Horner's rule.
  const double z2 = z * z, z4 = z2 * z2;
  const double p = ((-1.0 / 6.0 + z * (1.0 / 120.0)) + z2 * (-1.0 / 5040.0 + z * (1.0 / 362880.0))) +
                   z4 * ((-1.0 / 39916800.0 + z * (1.0 / 6227020800.0)) +
                         z2 * (-1.0 / 1307674368000.0 + z * (1.0 / 355687428096000.0)));
  // sin(r + lo) = sin r + lo cos r, cos r ~ 1 - z/2 is enough for the tiny lo.
  return (r * z) * p + (lo - lo * 0.5 * z);
}

// cos(r + lo) as the head w = 1 - z/2 and a tail, Taylor to r^16.
inline double CosTail(double r, double lo, double *w) {
  const double z = r * r;
  const double z2 = z * z, z4 = z2 * z2;
  const double p = ((1.0 / 24.0 + z * (-1.0 / 720.0)) + z2 * (1.0 / 40320.0 + z * (-1.0 / 3628800.0))) +
                   z4 * ((1.0 / 479001600.0 + z * (-1.0 / 87178291200.0)) + z2 * (1.0 / 20922789888000.0));
  const double hz = 0.5 * z;
  *w = 1.0 - hz;
  return ((1.0 - *w) - hz) + (z2 * p - r * lo);
}

inline double SinSmall(double r, double lo) { return r + SinTail(r, lo); }

inline double CosSmall(double r, double lo) {
  double w;
  const double tail = CosTail(r, lo, &w);
  return w + tail;
}

}  // namespace

}  // namespace vocoder

#endif  // SORANE_VOCODER_PORTABLE_MATH_SERIES_H_
