// Elementary functions of the analysis, made of IEEE-754 additions, multiplications,
// divisions and comparisons only, so that every system computes the same bits: the C
// libraries of Linux and Windows differ in the last bits of sin, exp, log and the rest,
// and Harvest, CheapTrick and D4C amplify such differences into different analysis
// files. Accurate to about one unit in the last place over the vocoder's ranges; the
// special values (0, negative, infinity, NaN, the ends of the exponent range) give what
// the C library gives. Compile with contraction off (no fused multiply-adds).
#ifndef SORANE_VOCODER_PORTABLE_MATH_H_
#define SORANE_VOCODER_PORTABLE_MATH_H_

namespace vocoder {

double Exp(double x);
double Exp2(double x);   // 2 to the power x; exact for whole x
double Log(double x);
double Log2(double x);   // exact for powers of two
double Log10(double x);
// Accurate for |x| < 2^28 (the vocoder's arguments are phases of a few thousand
// radians at most); beyond that the result is still in [-1, 1] and the same on every
// system, but less accurate.
double Sin(double x);
double Cos(double x);
double Tan(double x);
double Atan2(double y, double x);

}  // namespace vocoder

#endif  // SORANE_VOCODER_PORTABLE_MATH_H_
