#include "vocoder/portable_math.h"

#include <bit>
#include <cstdint>
#include <limits>

#include "vocoder/portable_math_series.h"
#include "vocoder/portable_math_tables.h"

// Each function reduces its argument to a small interval with exactly computed steps
// (table look-ups, products that fit in 53 bits, sums whose rounding error is kept),
// then sums a short series there with the larger terms carried as a head and a tail,
// so that the one rounding that matters is the last addition. The error bounds given
// in portable_math.h were measured against the C library's 64-bit long double functions
// on millions of arguments over each function's whole domain.

namespace vocoder {

namespace {

using namespace portable_math_tables;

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

// y * 2^k for a y in [1/2, 2] and -1080 < k < 1025. Below the normal range the product
// is rounded twice (to 53 bits, then to the subnormal's precision).
inline double Scale(double y, int k) {
  if (k > 1023) return y * PowerOfTwo(1023) * PowerOfTwo(k - 1023);
  if (k < -1022) return (y * PowerOfTwo(k + 1022)) * PowerOfTwo(-1022);
  return y * PowerOfTwo(k);
}

// The exact sum a + b as s + err.
inline void TwoSum(double a, double b, double *s, double *err) {
  const double sum = a + b;
  const double bb = sum - a;
  *err = (a - (sum - bb)) + (b - bb);
  *s = sum;
}

// The exact product a * b as p + err, for |a|, |b| < 2^995 (no fused multiply-add:
// each factor is split into two halves of at most 26 bits, whose products are exact).
inline void TwoProduct(double a, double b, double *p, double *err) {
  constexpr double kSplitter = 0x1p27 + 1.0;
  const double ta = kSplitter * a, ah = ta - (ta - a), al = a - ah;
  const double tb = kSplitter * b, bh = tb - (tb - b), bl = b - bh;
  *p = a * b;
  *err = ((ah * bh - *p) + ah * bl + al * bh) + al * bl;
}

// (hi + lo) * (ch + cl) for a constant whose head ch has at most 26 bits, as a head and
// a tail; hi is split so that both partial products with ch are exact.
inline void MultiplyByConstant(double hi, double lo, double ch, double cl, double *ph, double *pl) {
  constexpr double kSplitter = 0x1p27 + 1.0;
  const double t = kSplitter * hi, hh = t - (t - hi), hl = hi - hh;
  double s, e;
  TwoSum(hh * ch, hl * ch, &s, &e);
  *ph = s;
  *pl = e + (hi * cl + lo * (ch + cl));
}

// e^r - 1 for |r| <= ln2/256 (a little more when the nearest multiple is rounded): the
// Taylor series to r^5; the next term is below 2^-61 of the result.
inline double ExpM1Small(double r) {
  static constexpr double kC[] = {1.0 / 120.0, 1.0 / 24.0, 1.0 / 6.0, 0.5};
  return r + (r * r) * Horner(kC, r);
}

// 2^(k/128) * e^(r + c) for small r and its tiny correction c: the table's entry for
// k mod 128 (as a head and a tail), the power of two, and e^r - 1 applied to the head.
inline double ExpFromParts(int k, double r, double c) {
  const int j = k & 127;
  const double th = kExp2Table[j][0], tl = kExp2Table[j][1];
  const double p = ExpM1Small(r) + c;
  return Scale(th + (tl + th * p), (k - j) / 128);
}

// The logarithm of a finite x > 0 as n ln2 + l + r + tail: x = 2^n * m with m in
// [0.7, 1.42), and log m = -log(c) + log1p(m c - 1) for the table's short c nearest 1/m,
// with l the head of -log(c) (a whole multiple of 2^-32) and r = m c - 1.
struct LogParts {
  int n;
  double l, r, tail;
};

inline LogParts SplitLog(double x) {
  int n = 0;
  if (x < 0x1p-1022) {  // subnormal: make it normal first
    x *= 0x1p54;
    n = -54;
  }
  const uint64_t b = Bits(x);
  const uint64_t fraction = b & 0x000fffffffffffffull;
  n += static_cast<int>(b >> 52) - 1023;
  // The nearest 1/256 of the fraction: entry 0 and 256 are c = 1 and c = 1/2, so that
  // x just above and just below a power of two meets no cancellation.
  const int j = static_cast<int>((fraction + (1ull << 43)) >> 44);
  if (j >= 106) ++n;  // m = mantissa / 2: the table's entry already holds -log 2
  const double c = kLogTable[j][0];
  // m's leading 41 bits times c (12 bits) is exact, and so is the difference with 1;
  // so is the low bits' product r2, and r1 + r2 as r + r_err (r1 is the larger, or the
  // sum has few enough bits to be exact).
  const double m = FromBits(fraction | 0x3ff0000000000000ull);
  const double m_hi = FromBits(Bits(m) & ~0xfffull);
  const double r1 = m_hi * c - 1.0;
  const double r2 = (m - m_hi) * c;
  const double r = r1 + r2;
  const double r_err = (r1 - r) + r2;
  // log1p(r) - r for |r| < 2^-8.9, Taylor to r^7, in pairs (Estrin's scheme) for a
  // shorter chain of dependent operations.
  const double rr = r * r;
  const double poly = rr * (((-0.5 + r * (1.0 / 3.0)) + rr * (-1.0 / 4.0 + r * (1.0 / 5.0))) +
                            (rr * rr) * (-1.0 / 6.0 + r * (1.0 / 7.0)));
  return {n, kLogTable[j][1], r, r_err + (kLogTable[j][2] + poly)};
}

// log m as a head and a tail.
inline void MantissaLog(const LogParts &p, double *head, double *tail) {
  double err;
  TwoSum(p.l, p.r, head, &err);
  *tail = err + p.tail;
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

constexpr double kPio4 = 0x1.921fb54442d18p-1;

// Below this, the pieces of pi/2 times the nearest quarter-turn count are exact.
constexpr double kCodyWaiteLimit = 0x1p28;

// Bits [start, start + 64) of 2/pi after the binary point (start < 1216).
inline uint64_t TwoOverPiWord(int start) {
  const int w = start >> 6, sh = start & 63;
  const uint64_t first = kTwoOverPiBits[w];
  if (sh == 0) return first;
  return (first << sh) | (kTwoOverPiBits[w + 1] >> (64 - sh));
}

// For |x| >= 2^28 (and finite): x = k pi/2 + (hi + lo) exactly enough, with 2/pi taken
// to 192 bits from where x's magnitude makes its leading bits whole multiples of four:
// x = m 2^e with a 53-bit m, and m times those bits, in integers, is x * 2/pi with the
// multiples of four left out. Returns k mod 4.
int ReduceLarge(double x, double *hi, double *lo) {
  const uint64_t b = Bits(x);
  const uint64_t m = (b & 0x000fffffffffffffull) | 0x0010000000000000ull;
  const int e = static_cast<int>((b >> 52) & 0x7ff) - 1075;
  // Bit j of 2/pi (weight 2^-(j+1)) times m 2^e is a multiple of four for j <= e - 3.
  const int start = e - 2 > 0 ? e - 2 : 0;
  const uint64_t w0 = TwoOverPiWord(start), w1 = TwoOverPiWord(start + 64), w2 = TwoOverPiWord(start + 128);
  // The 245-bit product m * (w0 w1 w2) in four words, least significant first.
  using u128 = unsigned __int128;
  const u128 p2 = static_cast<u128>(m) * w2, p1 = static_cast<u128>(m) * w1, p0 = static_cast<u128>(m) * w0;
  uint64_t q[4];
  q[0] = static_cast<uint64_t>(p2);
  u128 carry = (p2 >> 64) + static_cast<uint64_t>(p1);
  q[1] = static_cast<uint64_t>(carry);
  carry = (carry >> 64) + (p1 >> 64) + static_cast<uint64_t>(p0);
  q[2] = static_cast<uint64_t>(carry);
  carry = (carry >> 64) + (p0 >> 64);
  q[3] = static_cast<uint64_t>(carry);
  // The binary point lies `point` bits up: the two bits above it are k mod 4, the 128
  // below it the fraction.
  const int point = start + 192 - e;  // 190 ... 216
  auto bits64 = [&q](int from) {       // bits [from, from + 64), from >= 0
    const int w = from >> 6, sh = from & 63;
    uint64_t v = q[w] >> sh;
    if (sh != 0 && w + 1 < 4) v |= q[w + 1] << (64 - sh);
    return v;
  };
  int k = static_cast<int>(bits64(point) & 3);
  u128 fraction = (static_cast<u128>(bits64(point - 64)) << 64) | bits64(point - 128);
  // A fraction of one half or more counts as the next quarter turn, less the rest.
  bool negative = false;
  if (fraction >> 127) {
    fraction = ~fraction + 1;  // 2^128 - fraction
    negative = true;
    k = (k + 1) & 3;
  }
  // The fraction (below 2^127, never 0 for an irrational 2/pi) as a head and tail of 53
  // bits each, then times pi/2.
  int shift = 0;
  while (!(fraction >> 127)) {
    fraction <<= 1;
    ++shift;
  }
  const uint64_t top = static_cast<uint64_t>(fraction >> 64), low = static_cast<uint64_t>(fraction);
  const double f_hi = static_cast<double>(top >> 11) * PowerOfTwo(-53 - shift);
  const double f_lo = static_cast<double>(((top & 0x7ff) << 42) | (low >> 22)) * PowerOfTwo(-106 - shift);
  double p, err;
  TwoProduct(f_hi, kPio2Hi, &p, &err);
  err += f_hi * kPio2Lo + f_lo * kPio2Hi;
  TwoSum(p, err, hi, lo);
  if (negative) {
    *hi = -*hi;
    *lo = -*lo;
  }
  return k;
}

// x = k pi/2 + (hi + lo), |hi + lo| <= pi/4 (a little more where k is rounded); returns
// k mod 4.
inline int ReduceQuarterTurns(double x, double *hi, double *lo) {
  const double ax = Abs(x);
  if (ax <= kPio4) {
    *hi = x;
    *lo = 0.0;
    return 0;
  }
  if (ax >= kCodyWaiteLimit) {
    const int k = ReduceLarge(ax, hi, lo);
    if (!SignBit(x)) return k;
    *hi = -*hi;
    *lo = -*lo;
    return (4 - k) & 3;
  }
  const double k = RoundWhole(x * kTwoOverPi);
  if (ax < 0x1p20) {
    // Three pieces of pi/2 (119 bits) are enough unless x lies within 2^-20 of a
    // multiple: x - k Q1 and k Q2 are exact, their sum is kept as a head and a tail.
    const double a = x - k * kPio2Q1;
    double b, e;
    TwoSum(a, -k * kPio2Q2, &b, &e);
    const double t = k * kPio2Q3;
    const double r = b - t;
    if (Abs(r) > 0x1p-20) {
      *hi = r;
      *lo = ((b - r) - t) + e;  // |t| < 2^-46 is far below |b|
      return static_cast<int>(static_cast<int64_t>(k) & 3);
    }
  }
  // Sum of the exact terms x - k P1 (exact by Sterbenz), -k P2 ... -k P6 (168 bits of
  // pi/2: x within 2^-60 of a multiple still keeps its 53 bits), carried as a head and
  // a tail.
  const double a = x - k * kPio2P1;
  double s, e;
  TwoSum(a, -k * kPio2P2, &s, &e);
  double s2, e2;
  TwoSum(s, -k * kPio2P3, &s2, &e2);
  e = e + e2 - k * kPio2P4 - k * kPio2P5 - k * kPio2P6;
  TwoSum(s2, e, hi, lo);
  const int64_t ki = static_cast<int64_t>(k);
  return static_cast<int>(ki & 3);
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

// atan(t + tl) for 0 <= t <= 1 and a tiny tl, as hi + lo: atan t = atan c +
// atan((t - c) / (1 + t c)) with c the nearest eighth, which leaves |u| <= 1/16 for a
// Taylor series to u^13.
inline void AtanUnit(double t, double tl, double *hi, double *lo) {
  const int k = static_cast<int>(RoundWhole(t * 8.0));
  const double c = k * 0.125;
  // The denominator 1 + (t + tl) c as d + dl: its rounding would cost up to a unit
  // where atan c and u nearly cancel.
  double tc, tc_err;
  TwoProduct(t, c, &tc, &tc_err);
  const double d = 1.0 + tc;
  const double dl = ((1.0 - d) + tc) + (tc_err + tl * c);
  const double u = ((t - c) + tl) / d;  // t - c is exact
  // u's rounding error, from the exact residual (t - c + tl) - u d.
  double p, err;
  TwoProduct(u, d, &p, &err);
  const double ul = (((((t - c) - p) + tl) - err) - u * dl) / d;
  const double z = u * u;
  static constexpr double kC[] = {1.0 / 13.0, -1.0 / 11.0, 1.0 / 9.0, -1.0 / 7.0, 1.0 / 5.0, -1.0 / 3.0};
  const double tail = kAtanLo[k] + (ul + (u * z) * Horner(kC, z));
  TwoSum(kAtanHi[k], u, hi, lo);
  *lo += tail;
}

}  // namespace

double Exp(double x) {
  if (x != x) return x + x;
  if (x > 0x1.62e42fefa39efp+9) return kInf;   // above log(largest double)
  if (x < -0x1.74910d52d3052p+9) return 0.0;   // below log(half the smallest subnormal)
  const double k = RoundWhole(x * k128ByLn2);
  // x - k ln2/128 (its head exact by Sterbenz; the tail's product is below 2^-24), and
  // the rounding error c of the difference.
  const double rh = x - k * kLn2By128Hi;
  const double rl = k * kLn2By128Lo;
  const double r = rh - rl;
  const double c = (rh - r) - rl;
  return ExpFromParts(static_cast<int>(k), r, c);
}

double Exp2(double x) {
  if (x != x) return x + x;
  if (x >= 1024.0) return kInf;
  if (x < -1080.0) return 0.0;
  const double k = RoundWhole(x * 128.0);
  const double r = x - k * (1.0 / 128.0);  // exact, |r| <= 1/256
  return ExpFromParts(static_cast<int>(k), r * kLn2, 0.0);
}

// 10^x = e^(x ln10), with x ln10 carried as a head and a tail: its rounding alone would
// cost up to |x ln10| units in the last place.
double Exp10(double x) {
  if (x != x) return x + x;
  if (x > 0x1.34413509f79ffp+8) return kInf;  // above log10(largest double)
  if (x < -0x1.439b746e36b53p+8) return 0.0;  // below log10(half the smallest subnormal)
  constexpr double kLn10Hi = 0x1.26bb1bbb55516p+1, kLn10Lo = -0x1.f48ad494ea3e9p-53;
  double th, tl;
  TwoProduct(x, kLn10Hi, &th, &tl);
  tl += x * kLn10Lo;
  const double k = RoundWhole(th * k128ByLn2);
  const double rh = th - k * kLn2By128Hi;
  const double rl = k * kLn2By128Lo - tl;
  const double r = rh - rl;
  const double c = (rh - r) - rl;
  return ExpFromParts(static_cast<int>(k), r, c);
}

double Log(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  const double n = p.n;
  const double t = n * kLn2Hi + p.l;  // exact: both are whole multiples of 2^-32 below 2^10
  double head, err;
  TwoSum(t, p.r, &head, &err);
  return head + (err + (p.tail + n * kLn2Lo));
}

double Log2(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  double lh, lt, ph, pl;
  MantissaLog(p, &lh, &lt);
  MultiplyByConstant(lh, lt, kInvLn2Hi, kInvLn2Lo, &ph, &pl);
  double head, err;
  TwoSum(static_cast<double>(p.n), ph, &head, &err);
  return head + (err + pl);
}

double Log10(double x) {
  double special;
  if (LogSpecial(x, &special)) return special;
  const LogParts p = SplitLog(x);
  const double n = p.n;
  double lh, lt, ph, pl;
  MantissaLog(p, &lh, &lt);
  MultiplyByConstant(lh, lt, kInvLn10Hi, kInvLn10Lo, &ph, &pl);
  double head, err;
  TwoSum(n * kLog10Of2Hi, ph, &head, &err);  // n log10(2)hi is exact
  return head + (err + (pl + n * kLog10Of2Lo));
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
  // sin and cos each as its rounded value and that rounding's error, and their
  // quotient with its own rounding error recovered from the exact residual: the three
  // roundings would otherwise add up to two units.
  const double st = SinTail(hi, lo);
  const double sh = hi + st, sl = (hi - sh) + st;  // |hi| > |st|
  double w;
  const double ct = CosTail(hi, lo, &w);
  const double ch = w + ct, cl = (w - ch) + ct;  // |w| > |ct|
  double num_h = sh, num_l = sl, den_h = ch, den_l = cl;
  if (q & 1) {  // tan = -cos / sin
    num_h = -ch;
    num_l = -cl;
    den_h = sh;
    den_l = sl;
  }
  const double t = num_h / den_h;
  double p, err;
  TwoProduct(t, den_h, &p, &err);
  return t + ((((num_h - p) - err) + (num_l - t * den_l)) / den_h);
}

double Atan2(double y, double x) {
  if (x != x || y != y) return x + y;
  const bool negative_y = SignBit(y);
  double ax = Abs(x), ay = Abs(y);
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
  const bool swapped = ay > ax;
  const double num = swapped ? ax : ay, den = swapped ? ay : ax;
  const double t = num / den;
  if (t < kTiny) {
    // atan t = t within half a unit; the ratio may be subnormal or zero.
    hi = t;
    lo = 0.0;
  } else {
    // Both scaled so that the larger is in [1, 2) (exactly: the smaller stays above
    // 2^-28), which keeps the quotient's residual exact.
    double n = num, d = den;
    if (d < 0x1p-1022) {  // subnormal
      n *= 0x1p54;
      d *= 0x1p54;
    }
    const int shift = static_cast<int>(Bits(d) >> 52) - 1023;
    const double s1 = PowerOfTwo(-(shift / 2)), s2 = PowerOfTwo(-(shift - shift / 2));
    n = (n * s1) * s2;
    d = (d * s1) * s2;
    double p, err;
    TwoProduct(t, d, &p, &err);
    AtanUnit(t, (((n - p) - err) / d), &hi, &lo);
  }
  if (swapped) {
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
