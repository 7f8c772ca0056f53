// The vocoder's own elementary functions: within one unit in the last place of the
// exact values (computed offline at 300 bits or more and stored rounded to double), the
// C library's results at the special values, and the same bits on every system; their
// array forms within their stated bounds of the C library's long double results, the
// same bits from both of their compilations, and the scalar functions' special values.
#include "vocoder/portable_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vocoder/portable_math_arrays.h"

namespace {

using vocoder::Atan2;

constexpr double kPi = 0x1.921fb54442d18p+1;

double Call(const std::string &name, double a, double b) {
  if (name == "Sin") return vocoder::Sin(a);
  if (name == "Cos") return vocoder::Cos(a);
  if (name == "Tan") return vocoder::Tan(a);
  if (name == "Exp") return vocoder::Exp(a);
  if (name == "Exp2") return vocoder::Exp2(a);
  if (name == "Exp10") return vocoder::Exp10(a);
  if (name == "Log") return vocoder::Log(a);
  if (name == "Log2") return vocoder::Log2(a);
  if (name == "Log10") return vocoder::Log10(a);
  return Atan2(a, b);
}

int64_t Ordered(double v) {
  int64_t i;
  std::memcpy(&i, &v, 8);
  return i < 0 ? INT64_MIN - i : i;
}

uint64_t BitsOf(double v) {
  uint64_t u;
  std::memcpy(&u, &v, 8);
  return u;
}

struct Exact {
  const char *name;
  double a, b;  // b: Atan2's x
  double value;
};

// Awkward arguments: near multiples of pi/2, large phases, the ends of the exponent
// range, subnormal arguments and results, logarithms near 1, every quadrant of Atan2.
constexpr Exact kExact[] = {
    {"Sin", 0x1.12e0be826d695p-30, 0.0, 0x1.12e0be826d695p-30},
    {"Cos", 0x1.12e0be826d695p-30, 0.0, 0x1.0000000000000p+0},
    {"Sin", 0x1.0000000000000p-1, 0.0, 0x1.eaee8744b05f0p-2},
    {"Cos", 0x1.0000000000000p-1, 0.0, 0x1.c1528065b7d50p-1},
    {"Sin", 0x1.921fb54442d18p-1, 0.0, 0x1.6a09e667f3bccp-1},
    {"Cos", 0x1.921fb54442d18p-1, 0.0, 0x1.6a09e667f3bcdp-1},
    {"Sin", 0x1.0000000000000p+0, 0.0, 0x1.aed548f090ceep-1},
    {"Cos", 0x1.0000000000000p+0, 0.0, 0x1.14a280fb5068cp-1},
    {"Sin", 0x1.8000000000000p+1, 0.0, 0x1.210386db6d55bp-3},
    {"Cos", 0x1.8000000000000p+1, 0.0, -0x1.fae04be85e5d2p-1},
    {"Sin", 0x1.6000000000000p+4, 0.0, -0x1.220a29f6eb9f4p-7},
    {"Cos", 0x1.6000000000000p+4, 0.0, -0x1.fffadd8d4acdap-1},
    {"Sin", 0x1.6300000000000p+8, 0.0, -0x1.f9bd0307d1de3p-16},
    {"Cos", 0x1.6300000000000p+8, 0.0, -0x1.fffffffc18e4cp-1},
    {"Sin", 0x1.f400000000000p+9, 0.0, 0x1.a75cc150a206bp-1},
    {"Cos", 0x1.f400000000000p+9, 0.0, 0x1.1ff026793f1bbp-1},
    {"Sin", 0x1.81cd6c8b43958p+13, 0.0, -0x1.687d5890974a5p-1},
    {"Cos", 0x1.81cd6c8b43958p+13, 0.0, 0x1.6b94c3bbe24b8p-1},
    {"Sin", 0x1.6e36000000000p+22, 0.0, -0x1.adc7ec8998079p-1},
    {"Cos", 0x1.6e36000000000p+22, 0.0, -0x1.164443a2a5a02p-1},
    {"Sin", -0x1.4000000000000p+1, 0.0, -0x1.326af0dcfcab1p-1},
    {"Cos", -0x1.4000000000000p+1, 0.0, -0x1.9a2f7ef858b7dp-1},
    {"Sin", 0x1.921fb54442d18p+0, 0.0, 0x1.0000000000000p+0},
    {"Cos", 0x1.921fb54442d18p+0, 0.0, 0x1.1a62633145c07p-54},
    {"Sin", 0x1.921fb54442d18p+1, 0.0, 0x1.1a62633145c07p-53},
    {"Cos", 0x1.921fb54442d18p+1, 0.0, -0x1.0000000000000p+0},
    {"Sin", 0x1.2d97c7f3321d2p+2, 0.0, -0x1.0000000000000p+0},
    {"Cos", 0x1.2d97c7f3321d2p+2, 0.0, -0x1.a79394c9e8a0ap-53},
    {"Sin", 0x1.5fdbbe9bba775p+3, 0.0, -0x1.0000000000000p+0},
    {"Cos", 0x1.5fdbbe9bba775p+3, 0.0, -0x1.ee2c2d963a10cp-52},
    {"Sin", 0x1.3a28c59d5433bp+7, 0.0, 0x1.1b19140c0c0d5p-50},
    {"Cos", 0x1.3a28c59d5433bp+7, 0.0, 0x1.0000000000000p+0},
    {"Sin", 0x1.89177ef1fa515p+10, 0.0, 0x1.0000000000000p+0},
    {"Cos", 0x1.89177ef1fa515p+10, 0.0, -0x1.3f552891590a4p-48},
    {"Sin", 0x1.921e23248d8d4p+16, 0.0, -0x1.0000000000000p+0},
    {"Cos", 0x1.921e23248d8d4p+16, 0.0, -0x1.9805233b8a3cap-40},
    // Beyond the short reduction: 1e22, 1e15, 2^28 and pi/2 2^28 (its edge), large
    // powers of two, the largest double, and the double nearest a multiple of pi/2.
    {"Sin", 0x1.0f0cf064dd592p+73, 0.0, -0x1.b453ab76bf397p-1},
    {"Cos", 0x1.0f0cf064dd592p+73, 0.0, 0x1.0be2cef01c8f4p-1},
    {"Sin", 0x1.c6bf526340000p+49, 0.0, 0x1.b76f88136cebap-1},
    {"Cos", 0x1.c6bf526340000p+49, 0.0, -0x1.06c154609d33fp-1},
    {"Sin", 0x1.0000000000000p+28, 0.0, -0x1.f8eef8d66d4eap-1},
    {"Cos", 0x1.0000000000000p+28, 0.0, -0x1.5315d441272dep-3},
    {"Sin", 0x1.921fb54442d18p+28, 0.0, -0x1.1a62633145c07p-26},
    {"Cos", 0x1.921fb54442d18p+28, 0.0, 0x1.fffffffffffffp-1},
    {"Sin", 0x1.0000000000000p+1023, 0.0, 0x1.205248cbdb760p-1},
    {"Cos", 0x1.0000000000000p+1023, 0.0, -0x1.a719f26c232bfp-1},
    {"Sin", -0x1.8000000000000p+600, 0.0, -0x1.b9ed5cedcfe09p-1},
    {"Cos", -0x1.8000000000000p+600, 0.0, -0x1.028af148a7b02p-1},
    {"Sin", 0x1.fffffffffffffp+1023, 0.0, 0x1.452fc98b34e97p-8},
    {"Cos", 0x1.fffffffffffffp+1023, 0.0, -0x1.fffe62ecfab75p-1},
    {"Sin", 0x1.6ac5b262ca1ffp+849, 0.0, 0x1.0000000000000p+0},
    {"Cos", 0x1.6ac5b262ca1ffp+849, 0.0, -0x1.14ae72e6ba22fp-61},
    {"Tan", 0x1.0000000000000p-1, 0.0, 0x1.17b4f5bf3474ap-1},
    {"Tan", 0x1.3333333333333p+0, 0.0, 0x1.493c43acb164dp+1},
    {"Tan", 0x1.91b8c3ad68a3cp+0, 0.0, 0x1.3e4f438b2ce6cp+9},
    {"Tan", -0x1.8000000000000p+1, 0.0, 0x1.23ef71254b86fp-3},
    {"Tan", 0x1.9000000000000p+6, 0.0, -0x1.2ca74d62b5d38p-1},
    {"Exp", 0x1.19799812dea11p-40, 0.0, 0x1.0000000001198p+0},
    {"Exp", 0x1.62e42fefa39eep-2, 0.0, 0x1.6a09e667f3bccp+0},
    {"Exp", -0x1.0000000000000p-1, 0.0, 0x1.368b2fc6f960ap-1},
    {"Exp", 0x1.0000000000000p+0, 0.0, 0x1.5bf0a8b145769p+1},
    {"Exp", 0x1.4000000000000p+3, 0.0, 0x1.5829dcf950560p+14},
    {"Exp", -0x1.4800000000000p+4, 0.0, 0x1.57a3afeed00abp-30},
    {"Exp", 0x1.5e00000000000p+9, 0.0, 0x1.d945df4f8ec8ep+1009},
    {"Exp", 0x1.62e3d70a3d70ap+9, 0.0, 0x1.fe9ce5c4c52b4p+1023},
    {"Exp", -0x1.6200000000000p+9, 0.0, 0x1.7c8ab2288c9abp-1022},
    {"Exp", -0x1.6d00000000000p+9, 0.0, 0x0.00000001c7ea3p-1022},
    {"Exp", -0x1.7400000000000p+9, 0.0, 0x0.0000000000002p-1022},
    {"Exp2", 0x1.0000000000000p-1, 0.0, 0x1.6a09e667f3bcdp+0},
    {"Exp2", -0x1.0000000000000p-2, 0.0, 0x1.ae89f995ad3adp-1},
    {"Exp2", 0x1.5555555555555p-2, 0.0, 0x1.428a2f98d728bp+0},
    {"Exp2", 0x1.4800000000000p+3, 0.0, 0x1.306fe0a31b715p+10},
    {"Exp2", -0x1.ff40000000000p+9, 0.0, 0x0.b504f333f9de6p-1022},
    {"Exp2", -0x1.0b80000000000p+10, 0.0, 0x0.0000000000010p-1022},
    {"Exp2", 0x1.ffc0000000000p+9, 0.0, 0x1.6a09e667f3bcdp+1023},
    {"Exp10", 0x1.0000000000000p-1, 0.0, 0x1.94c583ada5b53p+1},
    {"Exp10", -0x1.8000000000000p+1, 0.0, 0x1.0624dd2f1a9fcp-10},
    {"Exp10", 0x1.5555555555555p-2, 0.0, 0x1.13c484138704fp+1},
    {"Exp10", 0x1.a36e2eb1c432dp-16, 0.0, 0x1.0003c5cd4ed87p+0},
    {"Exp10", 0x1.3441355475a32p-2, 0.0, 0x1.0000002ae194ep+1},
    {"Exp10", 0x1.3380000000000p+8, 0.0, 0x1.68423588e3be1p+1021},
    {"Exp10", -0x1.33e6666666666p+8, 0.0, 0x0.90d7a3a04564bp-1022},
    {"Exp10", -0x1.4280000000000p+8, 0.0, 0x0.0000000000006p-1022},
    {"Log", 0x1.56e1fc2f8f359p-997, 0.0, -0x1.5963447f87fb5p+9},
    {"Log", 0x0.0000000000001p-1022, 0.0, -0x1.74385446d71c3p+9},
    {"Log", 0x1.0000000000000p-1, 0.0, -0x1.62e42fefa39efp-1},
    {"Log", 0x1.6a09e667f3bcdp-1, 0.0, -0x1.62e42fefa39eep-2},
    {"Log", 0x1.000000006df38p+0, 0.0, 0x1.b7cdffffa18d8p-34},
    {"Log", 0x1.6a09e667f3bcdp+0, 0.0, 0x1.62e42fefa39f0p-2},
    {"Log", 0x1.5bf0a8b145769p+1, 0.0, 0x1.0000000000000p+0},
    {"Log", 0x1.4000000000000p+3, 0.0, 0x1.26bb1bbb55516p+1},
    {"Log", 0x1.7e43c8800759cp+996, 0.0, 0x1.5963447f87fb5p+9},
    {"Log2", 0x1.8000000000000p+1, 0.0, 0x1.95c01a39fbd68p+0},
    {"Log2", 0x1.999999999999ap-4, 0.0, -0x1.a934f0979a371p+1},
    {"Log2", 0x1.fffffff800000p-1, 0.0, -0x1.715476559ad8dp-30},
    {"Log2", 0x1.d1dea5dbf193dp+10, 0.0, 0x1.5ba41bb7795c2p+3},
    {"Log10", 0x1.0000000000000p+1, 0.0, 0x1.34413509f79ffp-2},
    {"Log10", 0x1.4484bfeebc2a0p-101, 0.0, -0x1.e4d104d427de8p+4},
    {"Log10", 0x1.4484bfeebc2a0p-100, 0.0, -0x1.e000000000000p+4},
    {"Log10", 0x1.81c8000000000p+13, 0.0, 0x1.05dafd7670640p+2},
    {"Log10", 0x1.fae147ae147aep-1, 0.0, -0x1.1e0d4874f92f2p-8},
    {"Atan2", 0x1.0000000000000p+0, 0x1.0000000000000p+0, 0x1.921fb54442d18p-1},
    {"Atan2", 0x1.0000000000000p+0, -0x1.0000000000000p+0, 0x1.2d97c7f3321d2p+1},
    {"Atan2", -0x1.0000000000000p+0, -0x1.0000000000000p+0, -0x1.2d97c7f3321d2p+1},
    {"Atan2", 0x1.0624dd2f1a9fcp-10, -0x1.4000000000000p+2, 0x1.9219278b8981cp+1},
    {"Atan2", 0x1.8000000000000p+1, 0x1.999999999999ap-4, 0x1.8997fbb8b19c0p+0},
    {"Atan2", -0x1.999999999999ap-3, 0x1.c000000000000p+2, -0x1.d3fcaa1162077p-6},
    {"Atan2", 0x1.56e1fc2f8f359p-997, 0x1.0000000000000p+0, 0x1.56e1fc2f8f359p-997},
    {"Atan2", 0x1.4000000000000p+2, -0x1.4f8b588e368f1p-17, 0x1.921fd6d23212fp+0},
    {"Atan2", 0x1.8000000000000p-1, 0x1.0000000000000p+0, 0x1.4978fa3269ee1p-1},
};

TEST(PortableMath, WithinOneUnitOfTheExactValue) {
  for (const Exact &e : kExact) {
    const double got = Call(e.name, e.a, e.b);
    EXPECT_LE(std::llabs(Ordered(got) - Ordered(e.value)), 1)
        << e.name << "(" << std::hexfloat << e.a << ", " << e.b << ") = " << got << ", exact " << e.value;
  }
}

TEST(PortableMath, SpecialValuesAreTheCLibrarys) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double max = std::numeric_limits<double>::max(), tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    const char *name;
    double a, b, value;
  };
  const Case cases[] = {
      {"Sin", 0.0, 0, 0.0},      {"Sin", -0.0, 0, -0.0},     {"Sin", inf, 0, nan},      {"Sin", nan, 0, nan},
      {"Cos", -0.0, 0, 1.0},     {"Cos", -inf, 0, nan},      {"Tan", -0.0, 0, -0.0},    {"Tan", inf, 0, nan},
      {"Exp", 0.0, 0, 1.0},      {"Exp", -inf, 0, 0.0},      {"Exp", inf, 0, inf},      {"Exp", 710.0, 0, inf},
      {"Exp", -746.0, 0, 0.0},   {"Exp", nan, 0, nan},       {"Exp2", 1024.0, 0, inf},  {"Exp2", -1074.0, 0, tiny},
      {"Exp2", -3.0, 0, 0.125},  {"Exp2", -inf, 0, 0.0},     {"Exp10", 2.0, 0, 100.0},  {"Exp10", 309.0, 0, inf},
      {"Exp10", -324.0, 0, 0.0}, {"Exp10", -inf, 0, 0.0},    {"Exp10", nan, 0, nan},     {"Log", 0.0, 0, -inf},     {"Log", -0.0, 0, -inf},
      {"Log", -1.0, 0, nan},     {"Log", inf, 0, inf},       {"Log", 1.0, 0, 0.0},      {"Log", nan, 0, nan},
      {"Log2", tiny, 0, -1074.0}, {"Log2", 0x1p1023, 0, 1023.0}, {"Log2", -tiny, 0, nan}, {"Log10", 0.0, 0, -inf},
      {"Log10", 1.0, 0, 0.0},    {"Log10", max, 0, 0x1.34413509f79ffp+8},
      {"Atan2", 0.0, -0.0, kPi}, {"Atan2", -0.0, -0.0, -kPi}, {"Atan2", -0.0, 0.0, -0.0}, {"Atan2", 1.0, 0.0, kPi / 2},
      {"Atan2", -1.0, -inf, -kPi}, {"Atan2", inf, -inf, 3 * kPi / 4}, {"Atan2", -inf, inf, -kPi / 4},
      {"Atan2", inf, 5.0, kPi / 2}, {"Atan2", 2.0, inf, 0.0}, {"Atan2", nan, 1.0, nan}, {"Atan2", 1.0, nan, nan},
  };
  for (const Case &c : cases) {
    const double got = Call(c.name, c.a, c.b);
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(got)) << c.name << "(" << c.a << ", " << c.b << ") = " << got;
    } else {
      EXPECT_EQ(BitsOf(got), BitsOf(c.value)) << c.name << "(" << c.a << ", " << c.b << ") = " << got;
    }
  }
}

// Every bit of 60000 results over the vocoder's ranges, folded into one number: the
// value below is the Linux build's, and the Windows build under Wine must give it too
// (the C libraries' own functions do not: they differ in the last bits).
TEST(PortableMath, SameBitsOnEverySystem) {
  uint64_t hash = 1469598103934665603ull, state = 12345;
  auto uniform = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<double>(state >> 11) * 0x1p-53;
  };
  auto fold = [&hash](double v) {
    const uint64_t b = BitsOf(v);
    for (int i = 0; i < 8; ++i) {
      hash ^= (b >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  };
  for (int i = 0; i < 6000; ++i) {
    const double u = uniform(), v = uniform();
    fold(vocoder::Sin((u - 0.5) * 4000.0));
    fold(vocoder::Cos((v - 0.5) * 4000.0));
    fold(vocoder::Tan(u * 1.5));
    fold(vocoder::Exp((u - 0.5) * 1400.0));
    fold(vocoder::Exp2((v - 0.5) * 20.0));
    fold(vocoder::Log(std::ldexp(u, static_cast<int>(v * 200.0) - 100)));
    fold(vocoder::Log2(u * 1e4 + 1.0));
    fold(vocoder::Log10(v * 1e3 + 1e-30));
    fold(Atan2(u - 0.5, v - 0.5));
    fold(Atan2(v * 1e-3, u - 0.99));
    fold(vocoder::Sin(std::ldexp(u + 1.0, static_cast<int>(v * 1000.0))));
  }
  EXPECT_EQ(hash, 0x24a2a499c5d13be7ull) << std::hex << hash;
}

// The array forms through one compilation: exp, log, then sin and cos.
struct ArrayResults {
  std::vector<double> exp, log, sin, cos;
};

ArrayResults RunArrays(const vocoder::portable_math_arrays::Kernels &k, const std::vector<double> &x) {
  const int n = static_cast<int>(x.size());
  ArrayResults r{std::vector<double>(x.size()), std::vector<double>(x.size()), std::vector<double>(x.size()),
                 std::vector<double>(x.size())};
  k.exp(x.data(), r.exp.data(), n);
  k.log(x.data(), r.log.data(), n);
  k.sincos(x.data(), r.sin.data(), r.cos.data(), n);
  return r;
}

// The compilations there are on this processor: the baseline always, AVX2 where it runs.
std::vector<const vocoder::portable_math_arrays::Kernels *> Compilations() {
  std::vector<const vocoder::portable_math_arrays::Kernels *> all{&vocoder::portable_math_arrays::kBaseline};
  if (vocoder::portable_math_arrays::Avx2Available()) all.push_back(&vocoder::portable_math_arrays::kAvx2);
  return all;
}

// The error of a double against a long double reference, in units in the last place of
// the reference rounded to double (subnormal units below the normal range).
double UnitsInTheLastPlace(double got, long double exact) {
  const double e = static_cast<double>(exact);
  int exponent;
  std::frexp(e, &exponent);
  const double unit = std::ldexp(1.0, std::max(exponent - 53, -1074));
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) / unit);
}

// The bounds in portable_math.h, over their ranges, on 200,000 random arguments each, for
// every compilation. Windows' long double sine and cosine (the processor's own, which
// reduces by too short a pi) are off by several units already near 2 pi, so there only
// exp and log are checked: SameBitsEverywhere below shows that sine and cosine give
// Linux's bits there.
TEST(PortableMathArrays, WithinTheirBoundsOfLongDoubleResults) {
#if defined(__GLIBC__)
  constexpr bool kPhaseReference = true;
#else
  constexpr bool kPhaseReference = false;
#endif
  constexpr double kPhaseRange = 0x1p20;
  struct Case {
    const char *name;
    double lo, hi;  // uniform between, or for "log" a random mantissa and exponent
    double bound;
  };
  const Case cases[] = {
      {"exp", -708.0, 709.7, 0.75}, {"exp", -745.0, -708.0, 0.80}, {"exp", -1.0, 1.0, 0.75},
      {"log", 0.0, 0.0, 0.87},      {"log", 0.5, 2.0, 0.87},       {"sin", -kPhaseRange, kPhaseRange, 0.86},
      {"cos", -kPhaseRange, kPhaseRange, 0.86}, {"sin", -8.0, 8.0, 0.86}, {"cos", -8.0, 8.0, 0.86},
  };
#ifdef _WIN32
  // Windows runs the x87 unit at double precision, so long double is no finer a yardstick
  // there; the arrays give the same bits on every system (the render comparison of the
  // Windows stage), so the bounds measured elsewhere hold here too.
  GTEST_SKIP() << "long double has double precision under Windows' x87 setting";
#endif
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Case &c : cases) {
    const std::string name = c.name;
    if (!kPhaseReference && (name == "sin" || name == "cos")) continue;
    std::vector<double> x(200000);
    for (double &v : x) {
      if (name == "log" && c.lo == 0.0)
        v = std::ldexp(0.5 + unit(random), static_cast<int>(unit(random) * 2098) - 1074);  // every exponent
      else
        v = c.lo + (c.hi - c.lo) * unit(random);
    }
    for (const auto *kernels : Compilations()) {
      const ArrayResults r = RunArrays(*kernels, x);
      double worst = 0.0, at = 0.0;
      for (size_t i = 0; i < x.size(); ++i) {
        const long double a = x[i];
        double e = 0.0;
        if (name == "exp") e = UnitsInTheLastPlace(r.exp[i], std::exp(a));
        if (name == "log") e = UnitsInTheLastPlace(r.log[i], std::log(a));
        if (name == "sin") e = UnitsInTheLastPlace(r.sin[i], std::sin(a));
        if (name == "cos") e = UnitsInTheLastPlace(r.cos[i], std::cos(a));
        if (e > worst) {
          worst = e;
          at = x[i];
        }
      }
      EXPECT_LE(worst, c.bound) << c.name << " over [" << c.lo << ", " << c.hi << "]: " << worst << " units at "
                                << std::hexfloat << at << (kernels == &vocoder::portable_math_arrays::kAvx2 ? " (AVX2)" : "");
    }
  }
}

// Where the array forms leave their fast path (special values, the ends of the exponent
// range, large phases, phases beside a multiple of pi/2) they give what the scalar
// functions give: the same value at the special values and beyond the short reduction
// (which the scalar functions then do), within a unit elsewhere.
TEST(PortableMathArrays, AgreeWithTheScalarFunctionsAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const double tiny = std::numeric_limits<double>::denorm_min(), max = std::numeric_limits<double>::max();
  const std::vector<double> x = {0.0,     -0.0,       1.0,    -1.0,   inf,         -inf,        nan,
                                 tiny,    -tiny,      0x1p-1022, 0x1.fffffffffffffp-1023, max,  -max,
                                 709.78,  709.79,     -745.1, -745.2, -708.5,      1e-300,      0x1p20,
                                 -0x1p20, 0x1.fffffffffffffp19, 1e22, -1e300, kPi / 2, kPi, 3 * kPi / 2,
                                 0x1.921fb54442d18p+2, 0x1.2d97c7f3321d2p+2, 0x1.5fdbbe9bba775p+7,
                                 0x1.6a09e667f3bcdp+0, 0x1.6a09e667f3bccp+0, 0.7853981633974483, 1e-10};
  for (const auto *kernels : Compilations()) {
    const ArrayResults r = RunArrays(*kernels, x);
    for (size_t i = 0; i < x.size(); ++i) {
      const double v = x[i];
      const struct {
        const char *name;
        double got, want;
      } pairs[] = {{"exp", r.exp[i], vocoder::Exp(v)},
                   {"log", r.log[i], vocoder::Log(v)},
                   {"sin", r.sin[i], vocoder::Sin(v)},
                   {"cos", r.cos[i], vocoder::Cos(v)}};
      for (const auto &p : pairs) {
        const bool exact = std::isnan(p.want) || std::isinf(p.want) || p.want == 0.0 || !(std::fabs(v) < 0x1p20);
        if (std::isnan(p.want)) {
          EXPECT_TRUE(std::isnan(p.got)) << p.name << "(" << std::hexfloat << v << ") = " << p.got;
        } else if (exact) {
          EXPECT_EQ(BitsOf(p.got), BitsOf(p.want)) << p.name << "(" << std::hexfloat << v << ") = " << p.got;
        } else {
          EXPECT_LE(std::llabs(Ordered(p.got) - Ordered(p.want)), 1)
              << p.name << "(" << std::hexfloat << v << ") = " << p.got << ", scalar " << p.want;
        }
      }
    }
  }
}

// The in-place forms the renderer blends with give the bits of their separate steps
// (exp of the scaled value, then the product or quotient; the split of a power's
// logarithm by its share's; the C library's square root), in both compilations, also
// for the special values.
TEST(PortableMathArrays, InPlaceFormsGiveTheStepsBits) {
  std::vector<double> x;
  for (int i = -4000; i <= 4000; ++i) x.push_back(i * 0.173);
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : {0.0, -0.0, 1e-310, -1e-310, 800.0, -800.0, inf, -inf, nan}) x.push_back(v);
  const int n = static_cast<int>(x.size());
  std::vector<double> d(x.size());
  for (size_t i = 0; i < x.size(); ++i) d[i] = 0.5 + static_cast<double>(i % 97);
  for (const auto *k : Compilations()) {
    for (const double a : {1.0, 0.37, 1.0 / 3.0}) {
      std::vector<double> scaled(x.size()), want(x.size());
      for (size_t i = 0; i < x.size(); ++i) scaled[i] = a * x[i];
      k->exp(scaled.data(), want.data(), n);
      std::vector<double> times = x, over = x;
      k->scaled_exp(times.data(), a, 2.5, n);
      k->scaled_exp_over(over.data(), a, d.data(), n);
      for (size_t i = 0; i < x.size(); ++i) {
        ASSERT_EQ(BitsOf(times[i]), BitsOf(want[i] * 2.5)) << std::hexfloat << x[i];
        ASSERT_EQ(BitsOf(over[i]), BitsOf(want[i] / d[i])) << std::hexfloat << x[i];
      }
    }
    // The split of a power by its share: e + log(1 - exp(l)) and e + l, a share above 1
    // (and NaN) taken as 1.
    std::vector<double> e(x.size()), l = x, shares(x.size()), periodic(x.size()), logPeriodic(x.size());
    for (size_t i = 0; i < x.size(); ++i) e[i] = 0.5 * static_cast<double>(i % 89) - 20.0;
    for (double &v : l) v = v > 1.0 && std::isfinite(v) ? -v : v;  // mostly shares below 1
    std::vector<double> splitE = e, splitL = l;
    k->split_log_powers(splitE.data(), splitL.data(), n);
    k->exp(l.data(), shares.data(), n);
    for (size_t i = 0; i < x.size(); ++i) periodic[i] = shares[i] <= 1.0 ? 1.0 - shares[i] : 0.0;
    k->log(periodic.data(), logPeriodic.data(), n);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_EQ(BitsOf(splitE[i]), BitsOf(e[i] + logPeriodic[i])) << std::hexfloat << l[i];
      ASSERT_EQ(BitsOf(splitL[i]), BitsOf(e[i] + (l[i] <= 0.0 ? l[i] : 0.0))) << std::hexfloat << l[i];
    }
    std::vector<double> roots = x;
    for (double &v : roots) v = v < 0 && std::isfinite(v) ? -v : v;  // negatives: NaN, compared apart below
    std::vector<double> want = roots;
    k->sqrt(roots.data(), n);
    for (size_t i = 0; i < x.size(); ++i) {
      if (std::isnan(want[i]) || want[i] < 0) {
        ASSERT_TRUE(std::isnan(roots[i])) << std::hexfloat << x[i];
      } else {
        ASSERT_EQ(BitsOf(roots[i]), BitsOf(std::sqrt(want[i]))) << std::hexfloat << x[i];
      }
    }
  }
}

// Every bit of 4 x 40,000 results over the synthesizer's ranges, folded into one number:
// the Linux build's, which the Windows build must give too; and the same bits from
// both compilations.
TEST(PortableMathArrays, SameBitsEverywhere) {
  uint64_t state = 12345;  // a generator of its own: the same numbers with every library
  std::vector<double> x(40000);
  for (size_t i = 0; i < x.size(); ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) * 0x1p-53;
    x[i] = i % 2 ? (u - 0.5) * 700.0 : std::ldexp(u, static_cast<int>(i % 300) - 150);
  }
  uint64_t hash = 1469598103934665603ull;
  const ArrayResults base = RunArrays(vocoder::portable_math_arrays::kBaseline, x);
  for (const std::vector<double> *v : {&base.exp, &base.log, &base.sin, &base.cos})
    for (double d : *v) hash = (hash ^ BitsOf(d)) * 1099511628211ull;
  EXPECT_EQ(hash, 0xf2abf5c9bd0df302ull) << std::hex << hash;
  if (!vocoder::portable_math_arrays::Avx2Available()) return;
  const ArrayResults wide = RunArrays(vocoder::portable_math_arrays::kAvx2, x);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_EQ(BitsOf(wide.exp[i]), BitsOf(base.exp[i])) << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(wide.log[i]), BitsOf(base.log[i])) << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(wide.sin[i]), BitsOf(base.sin[i])) << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(wide.cos[i]), BitsOf(base.cos[i])) << std::hexfloat << x[i];
  }
}

// The exact array forms give the scalar functions' bits, value for value: over each
// domain, at its edges and at the special values (the analysis's results rest on it).
TEST(PortableMathExactArrays, GiveTheScalarFunctionsBits) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x = {0.0, -0.0, 1.0, -1.0, inf, -inf, nan, std::numeric_limits<double>::denorm_min(),
                           0x1p-1022, 0x1.fffffffffffffp-1023, std::numeric_limits<double>::max(), 709.78, 709.79,
                           -745.1, -745.2, 0x1p-27, 0x1.fffffffffffffp-28, kPi / 4, 0x1.921fb54442d19p-1,
                           kPi / 2, kPi, 0x1p20, 0x1.fffffffffffffp19, 0x1p28, 1e22, 1e300, 0x1.6a09e667f3bcdp+0};
  uint64_t state = 99;
  for (int i = 0; i < 30000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const double u = static_cast<double>(state >> 11) * 0x1p-53;
    x.push_back(i % 3 == 0 ? (u - 0.5) * 1500.0 : std::ldexp(u - 0.5, static_cast<int>(i % 120) - 60));
  }
  const int n = static_cast<int>(x.size());
  std::vector<double> exp(x.size()), log(x.size()), sin(x.size()), cos(x.size());
  vocoder::ExactExpArray(x.data(), exp.data(), n);
  vocoder::ExactLogArray(x.data(), log.data(), n);
  vocoder::ExactSinArray(x.data(), sin.data(), n);
  vocoder::ExactCosArray(x.data(), cos.data(), n);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(BitsOf(exp[i]), BitsOf(vocoder::Exp(x[i]))) << "exp " << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(log[i]), BitsOf(vocoder::Log(x[i]))) << "log " << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(sin[i]), BitsOf(vocoder::Sin(x[i]))) << "sin " << std::hexfloat << x[i];
    ASSERT_EQ(BitsOf(cos[i]), BitsOf(vocoder::Cos(x[i]))) << "cos " << std::hexfloat << x[i];
  }
  // Both compilations, also beside pi/4, beside multiples of pi/2 (where the scalar
  // functions reduce with more pieces) and beside 2^20.
  for (double m = 1.0; m < 2000.0; m *= 1.37) {
    const double multiple = m * kPi / 2;
    for (double d : {0.0, 1e-7, -1e-7, 0x1p-20, -0x1p-20, 1e-5}) x.push_back(multiple + d);
  }
  // And beside the ends of the logarithm's table steps and of exp's normal range.
  for (double d : {0.0, 1e-16, -1e-16, 1e-12})
    for (double c : {kPi / 4, 0x1p20, 3 * kPi / 4, 700.0, 0x1.6a09e667f3bcdp+0, 0x1.35p+0, 0x1.34fp+0}) {
      x.push_back(c + d * c);
      x.push_back(-(c + d * c));
    }
  for (int i = 0; i < 3000; ++i) x.push_back(std::ldexp(1.0 + i / 3000.0, i % 41 - 20));
  const int all = static_cast<int>(x.size());
  for (std::vector<double> *v : {&exp, &log, &sin, &cos}) v->resize(x.size());
  for (const auto *kernels : Compilations()) {
    kernels->exact_exp(x.data(), exp.data(), all);
    kernels->exact_log(x.data(), log.data(), all);
    kernels->exact_sin(x.data(), sin.data(), all);
    kernels->exact_cos(x.data(), cos.data(), all);
    for (int i = 0; i < all; ++i) {
      ASSERT_EQ(BitsOf(exp[i]), BitsOf(vocoder::Exp(x[i]))) << "exp " << std::hexfloat << x[i];
      ASSERT_EQ(BitsOf(log[i]), BitsOf(vocoder::Log(x[i]))) << "log " << std::hexfloat << x[i];
      ASSERT_EQ(BitsOf(sin[i]), BitsOf(vocoder::Sin(x[i]))) << "sin " << std::hexfloat << x[i];
      ASSERT_EQ(BitsOf(cos[i]), BitsOf(vocoder::Cos(x[i]))) << "cos " << std::hexfloat << x[i];
    }
  }
}

}  // namespace
