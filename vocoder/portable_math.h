// Elementary functions of the vocoder, made of IEEE-754 additions, multiplications,
// divisions and comparisons only, so that every system computes the same bits: the C
// libraries of Linux and Windows differ in the last bits of sin, exp, log and the rest,
// and Harvest, CheapTrick and D4C amplify such differences into different analysis
// files, the synthesizer into different renders (even one C library differs from
// itself: it picks its code by the processor).
// Within about a unit in the last place everywhere (bounds below); the special values
// (0, negative, infinity, NaN, the ends of the exponent range) give what the C library
// gives. Compile with contraction off (no fused multiply-adds).
#ifndef SORANE_VOCODER_PORTABLE_MATH_H_
#define SORANE_VOCODER_PORTABLE_MATH_H_

// Results depend on the arguments alone (no errno, no state): telling the compiler so
// keeps the callers' loops as free to optimise as with the C library's functions.
#if defined(__GNUC__)
#define SORANE_PURE_MATH __attribute__((const))
#else
#define SORANE_PURE_MATH
#endif

namespace vocoder {

// Error bounds in units in the last place: the largest errors found against 64-bit
// long double results on millions of arguments spread over each whole domain (the C
// library's own functions measure 0.50 to 0.55 there, its log10 1.6).
SORANE_PURE_MATH double Exp(double x);    // 0.51 (0.76 where the result is subnormal)
SORANE_PURE_MATH double Exp2(double x);   // 0.51 (0.76 subnormal); exact for whole x
SORANE_PURE_MATH double Exp10(double x);  // 0.76
SORANE_PURE_MATH double Log(double x);    // 0.51
SORANE_PURE_MATH double Log2(double x);   // 0.51; exact for powers of two
SORANE_PURE_MATH double Log10(double x);  // 0.51
// Any finite x: the reduction by pi/2 keeps every double's 53 bits, also beyond 2^28,
// where it works with the bits of 2/pi that x's magnitude calls for.
SORANE_PURE_MATH double Sin(double x);    // 0.86
SORANE_PURE_MATH double Cos(double x);    // 0.86
SORANE_PURE_MATH double Tan(double x);    // 1.1
SORANE_PURE_MATH double Atan2(double y, double x);  // 0.66

// The same functions over arrays of n values, for the synthesizer's per-bin work: loops
// the compiler turns into packed code (AVX2 where the processor has it, else SSE2; both
// give the same bits, as do Linux and Windows), several times faster than the calls per
// value. Special values as above. Error bounds in units in the last place against long
// double results on 200,000 arguments and more: exp over [-745, 709.7], log over every
// exponent, sin and cos over [-2^20, 2^20]. The outputs may not overlap the arguments.
void ExpArray(const double *x, double *y, int n);  // 0.75 (0.80 where the result is subnormal)
void LogArray(const double *x, double *y, int n);  // 0.87
// Within 2^20 of zero, except beside a multiple of pi/2, a short reduction is used;
// the rest goes through Sin and Cos above, so that any finite x keeps their bounds.
void SinCosArray(const double *x, double *sin_out, double *cos_out, int n);  // 0.86
// In place, for blends of logarithms: x = Exp(a x) b, and x = Exp(a x) / d (d may not
// overlap x); each gives the bits of the separate steps. The square root is correctly
// rounded, as is the C library's.
void ScaledExpArray(double *x, double a, double b, int n);
void ScaledExpOverArray(double *x, double a, const double *d, int n);
void SqrtArray(double *x, int n);
// From the logarithms of a power (e) and of its aperiodic share (l) to those of its
// periodic and aperiodic parts, in place: e becomes e + Log(1 - Exp(l)), l becomes e + l;
// a share above 1 or NaN counts as 1 (periodic: -infinity). e and l may not overlap.
void SplitLogPowersArray(double *e, double *l, int n);

// Exp, Log, Sin and Cos of n values (y may not overlap x), with exactly the bits of the
// calls per value above, for the analysis, whose results must not change: packed code
// like the array forms above (AVX2 or SSE2, the same bits), the scalar functions' own
// steps in every element, and the values their fast steps do not cover passed to them.
void ExactExpArray(const double *x, double *y, int n);
void ExactLogArray(const double *x, double *y, int n);
void ExactSinArray(const double *x, double *y, int n);
void ExactCosArray(const double *x, double *y, int n);

}  // namespace vocoder

#endif  // SORANE_VOCODER_PORTABLE_MATH_H_
