// The loops of the elementary functions' array forms, included by the two files that
// compile them: one for the x86-64 baseline (SSE2), one for AVX2. Everything here has
// internal linkage, so that each file keeps its own code.
#ifndef SORANE_VOCODER_PORTABLE_MATH_KERNELS_H_
#define SORANE_VOCODER_PORTABLE_MATH_KERNELS_H_

#include <bit>
#include <cstdint>
#include <limits>

#include "vocoder/portable_math.h"
#include "vocoder/portable_math_series.h"
#include "vocoder/portable_math_tables.h"

// The array forms: one argument per element, each loop made of the same additions,
// multiplications, divisions, comparisons and bit operations for every element, with no
// table look-up and no branch, so that the compiler turns it into packed code (two or
// four elements at a time, the same bits as one at a time). Arguments are reduced with the
// exact steps of the scalar functions where they are cheap and with shorter ones where
// they are not; a polynomial (Taylor's series, to the term below half a unit) does the
// rest. What the short reductions cannot do well (very large phases, phases just beside a
// multiple of pi/2) is found in the same pass and done again by the scalar functions.

namespace vocoder {

namespace {

using namespace portable_math_tables;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLog2E = 0x1.71547652b82fep+0;
// Added to a number below 2^51 in magnitude, this leaves no fraction bits: the sum is
// the nearest whole number (ties to even) plus the constant, and its low bits are that
// whole number in two's complement.
constexpr double kShift = 0x1.8p52;

inline uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }
inline double FromBits(uint64_t b) { return std::bit_cast<double>(b); }
inline double Abs(double x) { return FromBits(Bits(x) & 0x7fffffffffffffffull); }

// 2^k for a whole k in [-1022, 1023] given as k + kShift.
inline double PowerOfTwoShifted(double shifted) { return FromBits((Bits(shifted) + 1023) << 52); }

inline double Clamp(double x, double lo, double hi) {
  x = x < lo ? lo : x;
  return x > hi ? hi : x;
}

// e^x for one element: x = k ln2 + r, |r| <= ln2/2, e^r by its Taylor series to r^13
// (the next term is below 2^-57 of e^r), and 2^k applied in two exact steps so that
// results beyond the normal range overflow or become subnormal as they should.
inline double ExpOne(double x) {
  // Beyond these the result is infinite or zero anyway; clamping keeps k in range.
  const double xc = Clamp(x, -760.0, 730.0);
  const double ks = xc * kLog2E + kShift;
  const double k = ks - kShift;
  // k ln2hi is exact (ln2hi has 32 bits, k at most 11) and so is xc minus it; the
  // rounding of r, rc, is carried.
  const double rh = xc - k * kLn2Hi;
  const double rl = k * kLn2Lo;
  const double r = rh - rl;
  const double rc = (rh - r) - rl;
  // The series from r^2 on in pairs and quadruples (Estrin's scheme): a chain of four
  // dependent steps instead of twelve, which keeps more elements in flight.
  const double r2 = r * r, r4 = r2 * r2, r8 = r4 * r4;
  const double q0 = (1.0 / 2 + r * (1.0 / 6)) + r2 * (1.0 / 24 + r * (1.0 / 120));
  const double q1 = (1.0 / 720 + r * (1.0 / 5040)) + r2 * (1.0 / 40320 + r * (1.0 / 362880));
  const double q2 = (1.0 / 3628800 + r * (1.0 / 39916800)) + r2 * (1.0 / 479001600 + r * (1.0 / 6227020800.0));
  const double p = r2 * ((q0 + r4 * q1) + r8 * q2);
  // 1 + r as a head and its rounding error, so that only the last addition rounds.
  const double one_r = 1.0 + r;
  const double e = one_r + ((((1.0 - one_r) + r) + rc) + p);
  const double k1 = Clamp(k, -1000.0, 1000.0);
  const double k2 = k - k1;  // [-100, 100]
  const double y = (e * PowerOfTwoShifted(k1 + kShift)) * PowerOfTwoShifted(k2 + kShift);
  return x != x ? x : y;
}

// log x for one element: x = 2^e m with m in [sqrt(1/2), sqrt(2)), f = m - 1 (exact),
// and log(1 + f) = 2 atanh(s) with s = f / (2 + f), |s| < 0.172, to s^21, arranged as
// f - f^2/2 + s (f^2/2 + R) so that the large terms are exact or nearly so.
inline double LogOne(double x) {
  // Subnormal arguments are made normal first.
  const bool subnormal = x < 0x1p-1022;
  const double xs = subnormal ? x * 0x1p54 : x;
  const uint64_t b = Bits(xs);
  // The exponent field as a double, through the same shift as above.
  double e = FromBits(Bits(kShift) | (b >> 52)) - kShift - 1023.0;
  double m = FromBits((b & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
  const bool high = m > 0x1.6a09e667f3bcdp+0;
  m = high ? m * 0.5 : m;
  e = high ? e + 1.0 : e;
  e = subnormal ? e - 54.0 : e;
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double z = s * s;
  // In pairs and quadruples (Estrin's scheme), as for exp.
  const double z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
  const double q0 = (2.0 / 3 + z * (2.0 / 5)) + z2 * (2.0 / 7 + z * (2.0 / 9));
  const double q1 = (2.0 / 11 + z * (2.0 / 13)) + z2 * (2.0 / 15 + z * (2.0 / 17));
  const double q2 = 2.0 / 19 + z * (2.0 / 21);
  const double R = z * ((q0 + z4 * q1) + z8 * q2);
  const double hfsq = 0.5 * f * f;
  const double y = e * kLn2Hi + (f - (hfsq - (s * (hfsq + R) + e * kLn2Lo)));
  // Zero, negative, infinite and NaN arguments: what the C library gives.
  const double special = x == 0.0 ? -kInf : (x == kInf ? kInf : (x != x ? x : kNaN));
  return x > 0.0 && x < kInf ? y : special;
}

// Below this, the three pieces of pi/2 make a reduction that keeps 53 bits (except just
// beside a multiple, below).
constexpr double kShortReductionLimit = 0x1p20;
constexpr double kNearMultiple = 0x1p-20;

void ExpLoop(const double *__restrict x, double *__restrict y, int n) {
  for (int i = 0; i < n; ++i) y[i] = ExpOne(x[i]);
}

void LogLoop(const double *__restrict x, double *__restrict y, int n) {
  for (int i = 0; i < n; ++i) y[i] = LogOne(x[i]);
}

// The blends' weighted means of logarithms made powers in place: x = e^(a x) b, and
// x = e^(a x) / d (the products rounded as the two steps would round them apart).
void ScaledExpLoop(double *__restrict x, double a, double b, int n) {
  for (int i = 0; i < n; ++i) x[i] = ExpOne(a * x[i]) * b;
}

void ScaledExpOverLoop(double *__restrict x, double a, const double *__restrict d, int n) {
  for (int i = 0; i < n; ++i) x[i] = ExpOne(a * x[i]) / d[i];
}

// The logarithms of the periodic and the aperiodic power from those of a power (e) and
// of its aperiodic share (l), in place: e + ln(1 - e^l) and e + l, a share above 1 or
// not a number taken as 1 (no periodic power: -infinity).
void SplitLogPowersLoop(double *__restrict e, double *__restrict l, int n) {
  // Two loops over a chunk at a time: a select that feeds the logarithm in the same loop
  // keeps the compiler from packing it.
  constexpr int kChunk = 256;
  double periodic[kChunk];
  for (int i0 = 0; i0 < n; i0 += kChunk) {
    const int count = n - i0 < kChunk ? n - i0 : kChunk;
    double *__restrict ec = e + i0;
    double *__restrict lc = l + i0;
    for (int i = 0; i < count; ++i) {
      const double share = ExpOne(lc[i]);
      periodic[i] = share <= 1.0 ? 1.0 - share : 0.0;
    }
    for (int i = 0; i < count; ++i) {
      const double li = lc[i];
      lc[i] = ec[i] + (li <= 0.0 ? li : 0.0);
      ec[i] = ec[i] + LogOne(periodic[i]);
    }
  }
}

// Square roots in place (correctly rounded, so packed or not the same bits).
void SqrtLoop(double *__restrict x, int n) {
  for (int i = 0; i < n; ++i) x[i] = __builtin_sqrt(x[i]);
}

void SinCosLoop(const double *__restrict x, double *__restrict sin_out, double *__restrict cos_out, int n) {
  uint64_t redo = 0;
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    const double ks = v * kTwoOverPi + kShift;
    const double k = ks - kShift;
    // v - k Q1 and k Q2 are exact for |k| < 2^20, and the difference a - k Q2 is kept
    // as a head and a tail (a sum of two); k Q3 is far below it.
    const double a = v - k * kPio2Q1;
    const double kq2 = k * kPio2Q2;
    const double b = a - kq2;
    const double bb = b - a;
    const double b_err = (a - (b - bb)) - (kq2 + bb);
    const double t = k * kPio2Q3;
    const double r = b - t;
    const double lo = ((b - r) - t) + b_err;
    const double z = r * r;
    const double z2 = z * z;
    // sin(r + lo) = r + r z P(z) + lo (1 - z/2), to r^17; cos(r + lo) = 1 - z/2 +
    // z^2 Q(z) - r lo, to r^18, with the rounding of 1 - z/2 carried.
    // Both series in z in pairs and quadruples (Estrin's scheme).
    const double z4 = z2 * z2;
    const double ps = ((-1.0 / 6 + z * (1.0 / 120)) + z2 * (-1.0 / 5040 + z * (1.0 / 362880))) +
                      z4 * ((-1.0 / 39916800 + z * (1.0 / 6227020800.0)) +
                            z2 * (-1.0 / 1307674368000.0 + z * (1.0 / 355687428096000.0)));
    const double pc = ((1.0 / 24 + z * (-1.0 / 720)) + z2 * (1.0 / 40320 + z * (-1.0 / 3628800))) +
                      z4 * ((1.0 / 479001600 + z * (-1.0 / 87178291200.0)) +
                            z2 * (1.0 / 20922789888000.0 + z * (-1.0 / 6402373705728000.0)));
    // Below 2^-27 sin r is r itself (which also keeps the sign of -0).
    const double sr = Abs(r) < 0x1p-27 ? r : r + ((r * z) * ps + (lo - lo * 0.5 * z));
    const double hz = 0.5 * z;
    const double w = 1.0 - hz;
    const double cr = w + (((1.0 - w) - hz) + (z2 * pc - r * lo));
    // The quarter turn k mod 4: odd swaps sine and cosine; the sine's sign flips in
    // quarters 2 and 3, the cosine's in 1 and 2.
    const uint64_t q = Bits(ks);
    const uint64_t swap = 0 - (q & 1);
    const uint64_t sin_sign = (q & 2) << 62;
    const uint64_t cos_sign = ((q + 1) & 2) << 62;
    const uint64_t sb = Bits(sr), cb = Bits(cr);
    sin_out[i] = FromBits(((sb & ~swap) | (cb & swap)) ^ sin_sign);
    cos_out[i] = FromBits(((cb & ~swap) | (sb & swap)) ^ cos_sign);
    // Large or non-finite phases, and those just beside a multiple of pi/2 other than 0,
    // where the short reduction's absolute error would matter. Tested on the bits (for
    // numbers of one sign their order is the integers'), which keeps the loop packed:
    // |v| >= 2^20 or NaN, |r| < 2^-20 and |k| >= 1.
    const uint64_t far = ((Bits(Abs(v)) - Bits(kShortReductionLimit)) >> 63) ^ 1;
    const uint64_t near = (Bits(Abs(r)) - Bits(kNearMultiple)) >> 63;
    const uint64_t turned = ((Bits(Abs(k)) - Bits(1.0)) >> 63) ^ 1;
    redo |= far | (near & turned);
  }
  if (redo == 0) return;
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    const double k = (v * kTwoOverPi + kShift) - kShift;
    const double r = ((v - k * kPio2Q1) - k * kPio2Q2) - k * kPio2Q3;  // as above
    if (!(Abs(v) < kShortReductionLimit) || (Abs(r) < kNearMultiple && Abs(k) >= 1.0)) {
      sin_out[i] = Sin(v);
      cos_out[i] = Cos(v);
    }
  }
}

// Sin or Cos of every element with the scalar functions' bits: their reduction (none
// within pi/4, three pieces of pi/2 below 2^20) and their series, whole in every
// element, the quarter turn and the tiny arguments chosen by selects. Where the scalar
// functions reduce otherwise (2^20 and beyond, not a number, beside a multiple of pi/2)
// the element is done again by them.
template <bool kSine>
void ExactSinOrCosLoop(const double *__restrict x, double *__restrict y, int n) {
  constexpr double kPio4 = 0x1.921fb54442d18p-1;
  uint64_t redo = 0;
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    const double ax = Abs(v);
    const bool within = ax <= kPio4;
    const double ks = within ? kShift : v * kTwoOverPi + kShift;
    const double k = ks - kShift;
    const double a = v - k * kPio2Q1;
    const double m = -k * kPio2Q2;
    const double b = a + m;
    const double bb = b - a;
    const double e = (a - (b - bb)) + (m - bb);
    const double t = k * kPio2Q3;
    const double r = b - t;
    const double hi = within ? v : r;
    const double lo = within ? 0.0 : ((b - r) - t) + e;
    const double sr = SinSmall(hi, lo), cr = CosSmall(hi, lo);
    const uint64_t q = Bits(ks);
    const uint64_t swap = 0 - (q & 1);
    const uint64_t sb = Bits(sr), cb = Bits(cr);
    double out;
    if (kSine) {
      out = FromBits(((sb & ~swap) | (cb & swap)) ^ ((q & 2) << 62));
      out = ax < 0x1p-27 ? v : out;
    } else {
      out = FromBits(((cb & ~swap) | (sb & swap)) ^ (((q + 1) & 2) << 62));
      out = ax < 0x1p-27 ? 1.0 : out;
    }
    y[i] = out;
    // |v| >= 2^20 or not a number; or beyond pi/4 with |r| <= 2^-20. On the bits, as
    // in SinCosLoop.
    const uint64_t far = ((Bits(ax) - Bits(kShortReductionLimit)) >> 63) ^ 1;
    const uint64_t near = (Bits(Abs(r)) - (Bits(kNearMultiple) + 1)) >> 63;
    const uint64_t beyond = (Bits(kPio4) - Bits(ax)) >> 63;
    redo |= far | (near & beyond);
  }
  if (redo == 0) return;
  // Any element the scalar functions do again gets their bits, so a wider test serves.
  for (int i = 0; i < n; ++i) {
    const double v = x[i];
    const double k = (v * kTwoOverPi + kShift) - kShift;
    const double r = ((v - k * kPio2Q1) - k * kPio2Q2) - k * kPio2Q3;
    if (!(Abs(v) < kShortReductionLimit) || Abs(r) <= 2.0 * kNearMultiple) y[i] = kSine ? Sin(v) : Cos(v);
  }
}

// The exact logarithm and exponential go over chunks in two passes: the table entries
// each element needs are copied out first, one element at a time, so that the second
// pass, the arithmetic, has no look-ups left and packs.
constexpr int kExactChunk = 256;

// Log with the scalar function's bits for normal positive finite elements: its table
// step and series, written out again here in the same operations and order (the test
// compares every element's bits); the other elements are done again by Log.
void ExactLogLoop(const double *__restrict x, double *__restrict y, int n) {
  double c[kExactChunk], l[kExactChunk], lt[kExactChunk];
  for (int i0 = 0; i0 < n; i0 += kExactChunk) {
    const int count = n - i0 < kExactChunk ? n - i0 : kExactChunk;
    const double *__restrict xc = x + i0;
    double *__restrict yc = y + i0;
    // Without selects or branches: what the other elements get does not matter.
    for (int i = 0; i < count; ++i) {
      const uint64_t j = ((Bits(xc[i]) & 0x000fffffffffffffull) + (1ull << 43)) >> 44;  // 0 ... 256
      c[i] = kLogTable[j][0];
      l[i] = kLogTable[j][1];
      lt[i] = kLogTable[j][2];
    }
    for (int i = 0; i < count; ++i) {
      const uint64_t b = Bits(xc[i]);
      const uint64_t fraction = b & 0x000fffffffffffffull;
      // From entry 106 on, m is the mantissa / 2: one more in the exponent. (j + 150) / 256
      // is that 1 or 0, made a double through the shift as the exponent is.
      const uint64_t up = (((fraction + (1ull << 43)) >> 44) + 150) >> 8;
      const double nd = (FromBits(Bits(kShift) | (b >> 52)) - kShift - 1023.0) + (FromBits(Bits(kShift) | up) - kShift);
      const double m = FromBits(fraction | 0x3ff0000000000000ull);
      const double m_hi = FromBits(Bits(m) & ~0xfffull);
      const double r1 = m_hi * c[i] - 1.0;
      const double r2 = (m - m_hi) * c[i];
      const double r = r1 + r2;
      const double r_err = (r1 - r) + r2;
      const double rr = r * r;
      const double poly = rr * (((-0.5 + r * (1.0 / 3.0)) + rr * (-1.0 / 4.0 + r * (1.0 / 5.0))) +
                                (rr * rr) * (-1.0 / 6.0 + r * (1.0 / 7.0)));
      const double tail = r_err + (lt[i] + poly);
      const double t = nd * kLn2Hi + l[i];
      const double head = t + r;
      const double hb = head - t;
      const double err = (t - (head - hb)) + (r - hb);
      yc[i] = head + (err + (tail + nd * kLn2Lo));
    }
  }
  // A pass of its own: a flag kept in the loop above would keep it from packing.
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= 0x1p-1022 && x[i] < kInf)) y[i] = Log(x[i]);
}

// Exp with the scalar function's bits where the result is normal (|x| <= 700), written
// out again as for log; the rest is done again by Exp.
void ExactExpLoop(const double *__restrict x, double *__restrict y, int n) {
  double th[kExactChunk], tl[kExactChunk];
  for (int i0 = 0; i0 < n; i0 += kExactChunk) {
    const int count = n - i0 < kExactChunk ? n - i0 : kExactChunk;
    const double *__restrict xc = x + i0;
    double *__restrict yc = y + i0;
    // Clamped, which leaves the elements inside as they are.
    for (int i = 0; i < count; ++i) {
      const double ks = Clamp(xc[i], -700.0, 700.0) * k128ByLn2 + kShift;
      const uint64_t j = (Bits(ks) - Bits(kShift)) & 127;
      th[i] = kExp2Table[j][0];
      tl[i] = kExp2Table[j][1];
    }
    for (int i = 0; i < count; ++i) {
      const double xv = Clamp(xc[i], -700.0, 700.0);
      const double ks = xv * k128ByLn2 + kShift;
      const double k = ks - kShift;
      const double rh = xv - k * kLn2By128Hi;
      const double rl = k * kLn2By128Lo;
      const double r = rh - rl;
      const double c = (rh - r) - rl;
      // k - (k mod 128) + 1023 * 128 is positive for |k| <= 129,300: the power of two's
      // exponent field by a logical shift, which SSE2 has for 64-bit lanes.
      const uint64_t kb = Bits(ks) - Bits(kShift);
      const uint64_t biased = (kb - (kb & 127)) + 1023 * 128;
      // e^r - 1 by Horner's rule, as ExpM1Small sums it.
      const double h = 0.5 + r * (1.0 / 6.0 + r * (1.0 / 24.0 + r * (1.0 / 120.0)));
      const double p = (r + (r * r) * h) + c;
      const double scale = FromBits((biased >> 7) << 52);
      yc[i] = (th[i] + (tl[i] + th[i] * p)) * scale;
    }
  }
  for (int i = 0; i < n; ++i)
    if (!(x[i] >= -700.0 && x[i] <= 700.0)) y[i] = Exp(x[i]);
}

void ExactSinLoop(const double *__restrict x, double *__restrict y, int n) { ExactSinOrCosLoop<true>(x, y, n); }
void ExactCosLoop(const double *__restrict x, double *__restrict y, int n) { ExactSinOrCosLoop<false>(x, y, n); }

}  // namespace

}  // namespace vocoder

#endif  // SORANE_VOCODER_PORTABLE_MATH_KERNELS_H_
