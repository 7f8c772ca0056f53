#!/usr/bin/env python3
# Writes vocoder/portable_math_tables.h: the constants of the analysis' elementary
# functions, computed here at 400 decimal digits with Python's own decimal arithmetic
# (pi by Machin's formula, logarithms and exponentials by the decimal module) and
# rounded once to double. Run: python3 vocoder/portable_math_tables.py > vocoder/portable_math_tables.h
from decimal import Decimal as D, getcontext
from fractions import Fraction as F
import math
getcontext().prec = 400
def at(inv):
    x = D(1) / inv; x2 = x * x; s = x; t = x; n = 1
    while True:
        t = -t * x2; n += 2; term = t / n
        if abs(term) < D(10) ** -390: break
        s += term
    return s
PI = 16 * at(5) - 4 * at(239)
LN2 = D(2).ln()
def to_double(v):  # nearest double of a Decimal
    return float(F(v))  # Fraction -> float rounds correctly
def hexd(v): return float.hex(v)
def dec(f):  # a double's exact value
    fr = F(f); return D(fr.numerator) / D(fr.denominator)
def split(v):  # nearest double and the rest
    hi = to_double(v)
    return hi, to_double(v - dec(hi))
out = []
# 2^(j/128)
out.append("// 2^(j/128), j = 0..127, as the nearest double and the rest.")
out.append("constexpr double kExp2Table[128][2] = {")
for j in range(128):
    v = (D(j) / 128 * LN2).exp()
    hi = to_double(v); lo = to_double(v - dec(hi))
    out.append("    {%s, %s}," % (hexd(hi), hexd(lo)))
out.append("};")
# log table
out.append("// For m near 1 + j/256: a 1/m of 12 significant bits (so that m's leading 41 bits")
out.append("// times it are exact) and -log of it, less log 2 from j = 106 on, where m is halved,")
out.append("// as a head that is a whole multiple of 2^-32 and the rest.")
out.append("constexpr double kLogTable[257][3] = {")
for j in range(257):
    c = F(256 + j, 256)
    inv = 1 / c
    # 1/c rounded to 12 significant bits; exactly 1 and 1/2 at the ends
    e = math.floor(math.log2(inv))
    q = round(inv * 2 ** (11 - e)); invr = F(q, 2 ** (11 - e))
    if j == 0: invr = F(1)
    if j == 256: invr = F(1, 2)
    L = -(dec(float(invr))).ln()
    if j >= 106: L -= LN2
    if j == 256: L = D(0)
    # The head a whole multiple of 2^-32, as n ln2's head is, so that their sum is exact.
    hi = float(F(round(L * D(2) ** 32), 2 ** 32)); lo = to_double(L - dec(hi))
    out.append("    {%s, %s, %s}," % (hexd(float(invr)), hexd(hi), hexd(lo)))
out.append("};")
# 2/pi bits
W = 20
v = int((2 / PI) * (D(2) ** (64 * W)))
words = [(v >> (64 * (W - 1 - i))) & ((1 << 64) - 1) for i in range(W)]
out.append("// The bits of 2/pi after the binary point, 64 to a word, most significant first.")
out.append("constexpr uint64_t kTwoOverPiBits[%d] = {" % W)
for i in range(0, W, 4):
    out.append("    " + " ".join("0x%016xull," % w for w in words[i:i + 4]))
out.append("};")
# pi/2 pieces of 24 bits
pio2 = PI / 2
rest = pio2
out.append("// pi/2 in pieces of 24 bits.")
for i in range(1, 8):
    # the leading 24 bits of what is left
    e = math.floor(math.log2(float(rest)))
    q = int(rest * D(2) ** (23 - e)); piece = F(q, 2 ** (23 - e)) if 23 - e >= 0 else F(q * 2 ** (e - 23))
    out.append("constexpr double kPio2P%d = %s;" % (i, hexd(float(piece))))
    rest -= dec(float(piece))
# and in two pieces of 33 bits and the rest, for arguments below 2^20.
rest = pio2
out.append("// pi/2 in two pieces of 33 bits and the rest rounded.")
for i in range(1, 3):
    e = math.floor(math.log2(float(rest)))
    q = int(rest * D(2) ** (32 - e)); piece = F(q, 2 ** (32 - e))
    out.append("constexpr double kPio2Q%d = %s;" % (i, hexd(float(piece))))
    rest -= dec(float(piece))
out.append("constexpr double kPio2Q3 = %s;" % hexd(to_double(rest)))
hi, lo = split(pio2); out.append("constexpr double kPio2Hi = %s, kPio2Lo = %s;" % (hexd(hi), hexd(lo)))
hi, lo = split(PI); out.append("constexpr double kPiHi = %s, kPiLo = %s;" % (hexd(hi), hexd(lo)))
out.append("constexpr double kTwoOverPi = %s;" % hexd(to_double(2 / PI)))
# ln2/128 with 35 bits
c = LN2 / 128
e = math.floor(math.log2(float(c)))
q = int(c * D(2) ** (34 - e)); chi = F(q, 2 ** (34 - e))
clo = to_double(c - dec(float(chi)))
out.append("constexpr double kLn2By128Hi = %s, kLn2By128Lo = %s;" % (hexd(float(chi)), hexd(clo)))
out.append("constexpr double k128ByLn2 = %s;" % hexd(to_double(128 / LN2)))
out.append("constexpr double kLn2 = %s;" % hexd(to_double(LN2)))
e = math.floor(math.log2(float(LN2))); q = int(LN2 * D(2) ** (31 - e)); l2hi = F(q, 2 ** (31 - e))
out.append("constexpr double kLn2Hi = %s, kLn2Lo = %s;" % (hexd(float(l2hi)), hexd(to_double(LN2 - dec(float(l2hi))))))
for name, val in (("InvLn2", 1 / LN2), ("InvLn10", 1 / D(10).ln())):
    e = math.floor(math.log2(float(val))); q = int(val * D(2) ** (25 - e)); h = F(q, 2 ** (25 - e))
    out.append("constexpr double k%sHi = %s, k%sLo = %s;  // 26 bits and the rest" % (name, hexd(float(h)), name, hexd(to_double(val - dec(float(h))))))
val = LN2 / D(10).ln()
e = math.floor(math.log2(float(val))); q = int(val * D(2) ** (31 - e)); h = F(q, 2 ** (31 - e))
out.append("constexpr double kLog10Of2Hi = %s, kLog10Of2Lo = %s;  // 32 bits and the rest" % (hexd(float(h)), hexd(to_double(val - dec(float(h))))))
print("// Made by vocoder/portable_math_tables.py; do not edit.")
print("#ifndef SORANE_VOCODER_PORTABLE_MATH_TABLES_H_")
print("#define SORANE_VOCODER_PORTABLE_MATH_TABLES_H_")
print()
print("#include <cstdint>")
print()
print("namespace vocoder::portable_math_tables {")
print()
print("\n".join(out))
print()
print("}  // namespace vocoder::portable_math_tables")
print()
print("#endif  // SORANE_VOCODER_PORTABLE_MATH_TABLES_H_")
