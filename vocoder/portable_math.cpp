#include "vocoder/portable_math.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

// Each function reduces its argument to a small interval with exactly computed steps,
// then sums a Taylor series there, in an order and with error-compensation terms that
// keep the rounding error near half a unit. The constants are the mathematical values
// rounded to double, some split into a short leading part (so that its product with a
// small integer is exact) and the remainder.

namespace vocoder {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline uint64_t Bits(double x) { return std::bit_cast<uint64_t>(x); }
inline double FromBits(uint64_t b) { return std::bit_cast<double>(b); }
inline bool SignBit(double x) { return (Bits(x) >> 63) != 0; }
inline double Abs(double x) { return FromBits(Bits(x) & 0x7fffffffffffffffull); }

// Nearest whole number (ties to even) of |v| < 2^51: adding 1.5 * 2^52 leaves no
// fraction bits, so the sum is rounded to an integer in the current (nearest) mode.
inline double RoundWhole(double v) {
  constexpr double kShift = 0x1.8p52;
  return (v + kShift) - kShift;
}

// Horner's rule, highest coefficient first.
template <int N>
inline double Horner(const double (&c)[N], double z) {
  double p = c[0];
  for (int i = 1; i < N; ++i) p = c[i] + z * p;
  return p;
}

// 2^k for -1022 <= k <= 1023.
inline double PowerOfTwo(int k) { return FromBits(static_cast<uint64_t>(k + 1023) << 52); }

// y * 2^k for a y near 1 and -1080 < k < 1025, rounding once into the subnormal range.
inline double Scale(double y, int k) {
  if (k > 1023) return y * PowerOfTwo(1023) * PowerOfTwo(k - 1023);
  if (k < -1022) return (y * PowerOfTwo(k + 1022)) * PowerOfTwo(-1022);
  return y * PowerOfTwo(k);
}

// ln 2: 32 leading bits (exact times any exponent) and the rest.
constexpr double kLn2Hi = 0x1.62e42fee00000p-1;
constexpr double kLn2Lo = 0x1.a39ef35793c76p-33;
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kInvLn2 = 0x1.71547652b82fep+0;
constexpr double kInvLn2Hi = 0x1.7154760000000p+0;
constexpr double kInvLn2Lo = 0x1.4ae0bf85ddf44p-26;
constexpr double kInvLn10Hi = 0x1.bcb7b10000000p-2;
constexpr double kInvLn10Lo = 0x1.49b9438ca9aaep-28;
constexpr double kLog10Of2Hi = 0x1.3441350800000p-2;
constexpr double kLog10Of2Lo = 0x1.f79fef311f12bp-34;

// e^r - 1 for |r| <= 0.35, Taylor to r^13 (the next term is below 2^-60 of the sum).
inline double ExpM1Small(double r) {
  static constexpr double kC[] = {
      1.0 / 6227020800.0,
      1.0 / 479001600.0,
      1.0 / 39916800.0,
      1.0 / 3628800.0,
      1.0 / 362880.0,
      1.0 / 40320.0,
      1.0 / 5040.0,
      1.0 / 720.0,
      1.0 / 120.0,
      1.0 / 24.0,
      1.0 / 6.0,
      0.5,
  };
  const double q = Horner(kC, r);
  return r + (r * r) * q;
}

// The natural logarithm of x > 0 (finite, normal or not) as exponent e and
// log(1 + f) = f - correction, with 1 + f in [sqrt(1/2), sqrt(2)).
struct LogParts {
  int e;
  double f;
  double correction;
};

inline LogParts SplitLog(double x) {
  int e = 0;
  if (x < 0x1p-1022) {  // subnormal: make it normal first
    x *= 0x1p54;
    e = -54;
  }
  const uint64_t b = Bits(x);
  e += static_cast<int>((b >> 52) & 0x7ff) - 1023;
  double m = FromBits((b & 0x000fffffffffffffull) | 0x3ff0000000000000ull);  // [1, 2)
  if (m > 0x1.6a09e667f3bcdp+0) {
    m *= 0.5;
    ++e;
  }
  const double f = m - 1.0;  // exact: m lies within a factor two of 1
  // With s = f / (2 + f): log(1 + f) = 2 atanh(s) = 2s + s T(s^2), T = 2s^2/3 + 2s^4/5 + ...,
  // and 2s = f - s f, so log(1 + f) = f - s (f - T). |s| <= 0.172; terms to s^20.
  const double s = f / (2.0 + f);
  const double z = s * s;
  static constexpr double kC[] = {
      2.0 / 21.0,
      2.0 / 19.0,
      2.0 / 17.0,
      2.0 / 15.0,
      2.0 / 13.0,
      2.0 / 11.0,
      2.0 / 9.0,
      2.0 / 7.0,
      2.0 / 5.0,
      2.0 / 3.0,
  };
  double t = Horner(kC, z);
  t *= z;
  return {e, f, s * (f - t)};
}

// pi/2 in five pieces of 24 bits: k times each is exact for k < 2^29.
constexpr double kPio2P1 = 0x1.921fb40000000p+0;
constexpr double kPio2P2 = 0x1.4442d00000000p-24;
constexpr double kPio2P3 = 0x1.8469880000000p-48;
constexpr double kPio2P4 = 0x1.8cc5160000000p-72;
constexpr double kPio2P5 = 0x1.01b8380000000p-96;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kPio4 = 0x1.921fb54442d18p-1;
constexpr double kPiHi = 0x1.921fb54442d18p+1;
constexpr double kPiLo = 0x1.1a62633145c07p-53;
constexpr double kPio2Hi = 0x1.921fb54442d18p+0;
constexpr double kPio2Lo = 0x1.1a62633145c07p-54;

// Exact sum a + b as s + err (no ordering assumed).
inline void TwoSum(double a, double b, double *s, double *err) {
  const double sum = a + b;
  const double bb = sum - a;
  *err = (a - (sum - bb)) + (b - bb);
  *s = sum;
}

// x = k pi/2 + (hi + lo), |hi + lo| <= pi/4 (a little more for large x); returns k mod 4.
inline int ReduceQuarterTurns(double x, double *hi, double *lo) {
  const double ax = Abs(x);
  if (ax <= kPio4) {
    *hi = x;
    *lo = 0.0;
    return 0;
  }
  if (ax >= 0x1p28) {
    // Beyond the range the pieces of pi/2 serve, the exact remainder by 2 pi rounded to
    // double (fmod is exact everywhere): in range and the same on every system, though
    // off by x times that rounding.
    x = std::fmod(x, 2.0 * kPiHi);
  }
  const double k = RoundWhole(x * kTwoOverPi);
  // Sum of the exact terms x - k P1 (exact by Sterbenz), -k P2 ... -k P5, carried as a
  // double-double so that arguments near a multiple of pi/2 keep their low bits.
  const double a = x - k * kPio2P1;
  double s, e;
  TwoSum(a, -k * kPio2P2, &s, &e);
  double s2, e2;
  TwoSum(s, -k * kPio2P3, &s2, &e2);
  e = e + e2 - k * kPio2P4 - k * kPio2P5;
  TwoSum(s2, e, hi, lo);
  const int64_t ki = static_cast<int64_t>(k);
  return static_cast<int>(ki & 3);
}

// sin(hi + lo) for |hi| <= pi/4 + a little, Taylor to r^17.
inline double SinSmall(double r, double lo) {
  const double z = r * r;
  static constexpr double kC[] = {
      1.0 / 355687428096000.0,
      -1.0 / 1307674368000.0,
      1.0 / 6227020800.0,
      -1.0 / 39916800.0,
      1.0 / 362880.0,
      -1.0 / 5040.0,
      1.0 / 120.0,
      -1.0 / 6.0,
  };
  const double p = Horner(kC, z);
  // sin(r + lo) = sin r + lo cos r, cos r ~ 1 - z/2 is enough for the tiny lo.
  return r + ((r * z) * p + (lo - lo * 0.5 * z));
}

// cos(hi + lo), Taylor to r^16; 1 - z/2 is summed with its rounding error recovered.
inline double CosSmall(double r, double lo) {
  const double z = r * r;
  static constexpr double kC[] = {
      1.0 / 20922789888000.0,
      -1.0 / 87178291200.0,
      1.0 / 479001600.0,
      -1.0 / 3628800.0,
      1.0 / 40320.0,
      -1.0 / 720.0,
      1.0 / 24.0,
  };
  const double q = Horner(kC, z);
  const double hz = 0.5 * z;
  const double w = 1.0 - hz;
  return w + (((1.0 - w) - hz) + ((z * z) * q - r * lo));
}

// atan(k/8), k = 0..8, as leading double and remainder.
constexpr double kAtanHi[9] = {0.0,
                               0x1.fd5ba9aac2f6ep-4,
                               0x1.f5b75f92c80ddp-3,
                               0x1.6f61941e4def1p-2,
                               0x1.dac670561bb4fp-2,
                               0x1.1e00babdefeb4p-1,
                               0x1.4978fa3269ee1p-1,
                               0x1.700a7c5784634p-1,
                               0x1.921fb54442d18p-1};
constexpr double kAtanLo[9] = {0.0,
                               -0x1.cd37686760c17p-59,
                               0x1.8ab6e3cf7afbdp-57,
                               -0x1.c63aae6f6e918p-56,
                               0x1.a2b7f222f65e2p-56,
                               -0x1.928df287a668fp-58,
                               0x1.2419a87f2a458p-56,
                               -0x1.8c34d25aadef6p-56,
                               0x1.1a62633145c07p-55};

// atan(t) for 0 <= t <= 1 as hi + lo: atan t = atan c + atan((t - c) / (1 + t c)) with c
// the nearest eighth, which leaves |u| <= 1/16 for a Taylor series to u^13.
inline void AtanUnit(double t, double *hi, double *lo) {
  const int k = static_cast<int>(RoundWhole(t * 8.0));
  const double c = k * 0.125;
  const double u = (t - c) / (1.0 + t * c);  // t - c is exact
  const double z = u * u;
  static constexpr double kC[] = {
      1.0 / 13.0,
      -1.0 / 11.0,
      1.0 / 9.0,
      -1.0 / 7.0,
      1.0 / 5.0,
      -1.0 / 3.0,
  };
  const double p = Horner(kC, z);
  const double tail = kAtanLo[k] + (u * z) * p;
  TwoSum(kAtanHi[k], u, hi, lo);
  *lo += tail;
}

// What the C library gives where the logarithm is not of a finite positive number.
inline bool LogSpecial(double x, double *result) {
  if (x > 0.0 && x != kInf) return false;
  if (x != x) *result = x + x;
  else if (x < 0.0) *result = kNaN;
  else if (x == 0.0) *result = -kInf;
  else *result = x;
  return true;
}

}  // namespace

double Exp(double x) {
  if (x != x) return x + x;
  if (x > 0x1.62e42fefa39efp+9) return kInf;   // above log(largest double)
  if (x < -0x1.74910d52d3052p+9) return 0.0;   // below log(half the smallest subnormal)
  const double k = RoundWhole(x * kInvLn2);
  // x - k ln2hi is exact (Sterbenz); the low part makes r's rounding error c.
  const double rh = x - k * kLn2Hi;
  const double rl = k * kLn2Lo;
  const double r = rh - rl;
  const double c = (rh - r) - rl;
  const double p = ExpM1Small(r);
  return Scale(1.0 + (p + c * (1.0 + p)), static_cast<int>(k));
}

double Exp2(double x) {
  if (x != x) return x + x;
  if (x >= 1024.0) return kInf;
  if (x < -1080.0) return 0.0;
  const double k = RoundWhole(x);
  const double r = x - k;  // exact, |r| <= 1/2
  return Scale(1.0 + ExpM1Small(r * kLn2), static_cast<int>(k));
}

double Log(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  const double e = p.e;
  return (e * kLn2Hi + p.f) - (p.correction - e * kLn2Lo);
}

double Log2(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  const double l = p.f - p.correction;
  const double lo = (p.f - l) - p.correction;
  return p.e + (l * kInvLn2Hi + (l * kInvLn2Lo + lo * kInvLn2));
}

double Log10(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  const double e = p.e;
  const double l = p.f - p.correction;
  const double lo = (p.f - l) - p.correction;
  return e * kLog10Of2Hi + (l * kInvLn10Hi + (e * kLog10Of2Lo + (l * kInvLn10Lo + lo * (kInvLn10Hi + kInvLn10Lo))));
}

// Below 2^-27 the cubic term is under half a unit: sin x = tan x = x, cos x = 1.
constexpr double kTiny = 0x1p-27;

double Sin(double x) {
  if (x - x != 0.0) return x - x;  // infinity or NaN
  if (Abs(x) < kTiny) return x;
  double hi, lo;
  switch (ReduceQuarterTurns(x, &hi, &lo)) {
    case 0: return SinSmall(hi, lo);
    case 1: return CosSmall(hi, lo);
    case 2: return -SinSmall(hi, lo);
    default: return -CosSmall(hi, lo);
  }
}

double Cos(double x) {
  if (x - x != 0.0) return x - x;
  if (Abs(x) < kTiny) return 1.0;
  double hi, lo;
  switch (ReduceQuarterTurns(x, &hi, &lo)) {
    case 0: return CosSmall(hi, lo);
    case 1: return -SinSmall(hi, lo);
    case 2: return -CosSmall(hi, lo);
    default: return SinSmall(hi, lo);
  }
}

double Tan(double x) {
  if (x - x != 0.0) return x - x;
  if (Abs(x) < kTiny) return x;
  double hi, lo;
  const int q = ReduceQuarterTurns(x, &hi, &lo);
  const double s = SinSmall(hi, lo), c = CosSmall(hi, lo);
  return (q & 1) ? -c / s : s / c;
}

double Atan2(double y, double x) {
  if (x != x || y != y) return x + y;
  const bool negative_y = SignBit(y);
  const double ax = Abs(x), ay = Abs(y);
  double hi, lo;
  if (ay == 0.0 && ax == 0.0) {
    hi = SignBit(x) ? kPiHi : 0.0;
    return negative_y ? -hi : hi;
  }
  if (ax == kInf || ay == kInf) {
    // Both infinite: a diagonal; otherwise the infinite one decides.
    if (ax == kInf && ay == kInf) hi = x < 0.0 ? 3.0 * kPio4 : kPio4;
    else if (ax == kInf) hi = x < 0.0 ? kPiHi : 0.0;
    else hi = kPio2Hi;
    return negative_y ? -hi : hi;
  }
  if (ay <= ax) {
    AtanUnit(ay / ax, &hi, &lo);
  } else {
    AtanUnit(ax / ay, &hi, &lo);
    double s, e;
    TwoSum(kPio2Hi, -hi, &s, &e);
    hi = s;
    lo = (e + kPio2Lo) - lo;
  }
  if (x < 0.0) {
    double s, e;
    TwoSum(kPiHi, -hi, &s, &e);
    hi = s;
    lo = (e + kPiLo) - lo;
  }
  const double r = hi + lo;
  return negative_y ? -r : r;
}

}  // namespace vocoder
