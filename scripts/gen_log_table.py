#!/usr/bin/python3
"""Prints the reduction table of rankfit/exact_log_avx2.cpp.

Entry i covers the reduced arguments m whose bits, less 0x3fe6000000000000,
carry i in bits 45..51: m in [0.6875 + i/256, +1/256) for i < 80 and
[1 + (i - 80)/128, +1/128) from 80 on. invc is 1/c for c the centre of the
entry, rounded to double; entries 79 and 80 touch 1 and use invc = 1 so that
arguments near 1 reduce exactly. -ln(invc) is given as the nearest double
plus the double nearest to the remainder, from 60-digit decimal arithmetic.
"""
from decimal import Decimal, getcontext

getcontext().prec = 60


def exact(x):
    n, d = x.as_integer_ratio()
    return Decimal(n) / Decimal(d)


def main():
    for i in range(128):
        if i < 80:
            lo, width = 0.6875 + i / 256, 1 / 256
        else:
            lo, width = 1 + (i - 80) / 128, 1 / 128
        invc = 1.0 if i in (79, 80) else 1.0 / (lo + width / 2)
        logc = -exact(invc).ln()
        hi = float(logc)
        rest = float(logc - exact(hi))
        print(f"    {{{invc.hex()}, {hi.hex()}, {rest.hex()}}},")


main()
