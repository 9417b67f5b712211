"""The ARQ C entry points called the way the Python layer calls them: ctypes,
ArqParam / FloatData / IntData passed by value. Expected values are worked out
here independently, with float32 arithmetic emulated exactly (a double
division, product or difference of two float32 values rounded once to float32
is the float32 result)."""

import ctypes
import math
import random
import sys

from ctypes_lib import ArqParam, BAD_PARAMETERS_ERROR, Checks, FloatData, IntData, NUMERICAL_ERROR, f32, load_kalibro, round_away


def clamp(q, lo, hi):
    return lo if q < lo else (hi if q > hi else q)


def legal_scale(s):
    if s < 2.0 ** -23:
        return 1.0
    if s > 8388608.0:
        return None
    return s


def calibrate(data, channels, bits, with_offset, double):
    pf = f32(2.0 ** (bits - 1))
    mf = f32(2.0 ** (bits - 1) - 1.0)
    n = len(data) // channels
    scales, offsets = [], []
    for c in range(channels):
        block = data[c * n:(c + 1) * n]
        mn, mx = min(block), max(block)
        if not with_offset:
            v = mx if abs(mx) > abs(mn) else mn
            v = f32(v)
            s = f32(v / mf) if v > 0 else f32(v / -pf)
            s = legal_scale(s)
            o = 0
        else:
            maxc, minc = max(mx, 0.0), min(mn, 0.0)
            d = f32(pf + mf)
            s = f32(maxc - minc) / d if not double else (maxc - minc) / d
            s = legal_scale(f32(s))
            if double:
                o = int(-pf + round_away(-minc / s))
            else:
                o = int(round_away(f32(-minc / s)) - pf)
        scales.append(s)
        offsets.append(o)
    return scales, offsets


def fake_quant(data, scales, offsets, bits, double):
    lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    n = len(data) // len(scales)
    out = []
    for j, x in enumerate(data):
        s, o = scales[j // n], offsets[j // n]
        r = round_away(x / s) if double else round_away(f32(x / s))
        q = clamp(int(r) + o, lo, hi)
        out.append(f32(f32(q - o) * s))
    return out


def views(channels):
    scale = (ctypes.c_float * channels)(*([-7.5] * channels))
    offset = (ctypes.c_int * channels)(*([12345] * channels))
    return scale, offset, FloatData(channels, scale), IntData(channels, offset)


def main():
    lib = load_kalibro()
    checks = Checks()
    expect = checks.expect

    # Worked by hand: {-3, 1} symmetric at 8 bits gives scale 3/128 and -3 -> -128.
    buf = (ctypes.c_float * 2)(-3.0, 1.0)
    scale, offset, s, o = views(1)
    expect(lib.ArqQuantFloatPython(buf, 2, ArqParam(8, False, False), s, o) == 0, "hand case status")
    expect(list(scale) == [0.0234375] and list(offset) == [0], "hand case scale %r" % list(scale))
    expect(list(buf) == [-3.0, 43 * 0.0234375], "hand case weights %r" % list(buf))

    rng = random.Random(1215)
    for double in (False, True):
        for with_offset in (False, True):
            for bits, channels, n in ((8, 3, 40), (4, 2, 17), (16, 1, 9)):
                data = [f32(rng.uniform(-2.0, 3.0)) for _ in range(channels * n)]
                if not double:
                    data[1] = 0.5  # a short mantissa among random ones
                else:
                    data = [x + rng.uniform(-1e-3, 1e-3) for x in data]  # not float32 values
                exp_s, exp_o = calibrate(data, channels, bits, with_offset, double)
                exp_w = fake_quant(data, exp_s, exp_o, bits, double)
                scale, offset, s, o = views(channels)
                param = ArqParam(bits, channels > 1, with_offset)
                if double:
                    buf = (ctypes.c_double * len(data))(*data)
                    ret = lib.ArqQuantDoublePython(buf, len(data), param, s, o)
                else:
                    buf = (ctypes.c_float * len(data))(*data)
                    ret = lib.ArqQuantFloatPython(buf, len(data), param, s, o)
                tag = "double=%s offset=%s bits=%d" % (double, with_offset, bits)
                expect(ret == 0, tag + " status %d" % ret)
                expect(list(scale) == exp_s, tag + " scales %r != %r" % (list(scale), exp_s))
                expect(list(offset) == exp_o, tag + " offsets %r != %r" % (list(offset), exp_o))
                expect(list(buf) == exp_w, tag + " weights")

                # Integer codes with the scales just found.
                if double:
                    codes = ctypes.create_string_buffer(len(data) + 1)
                    ret = lib.QuantRealDoublePython((ctypes.c_double * len(data))(*data), len(data), s, o, bits,
                                                    codes)
                    lo, hi = -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
                    exp_codes = []
                    for j, x in enumerate(data):
                        c = j // n
                        q = clamp(int(round_away(x / exp_s[c])) + exp_o[c], lo, hi)
                        exp_codes.append(((q & 0xFF) ^ 0x80) - 0x80)
                    got = [((b & 0xFF) ^ 0x80) - 0x80 for b in codes.raw[:len(data)]]
                    expect(ret == 0 and got == exp_codes, tag + " codes %r != %r" % (got, exp_codes))

    # A NaN fails the check; nothing is written.
    data = [1.0, float("nan"), 2.0, 3.0]
    buf = (ctypes.c_double * 4)(*data)
    scale, offset, s, o = views(2)
    expect(lib.ArqQuantDoublePython(buf, 4, ArqParam(8, True, True), s, o) == BAD_PARAMETERS_ERROR, "NaN status")
    expect(buf[0] == 1.0 and math.isnan(buf[1]) and list(buf)[2:] == [2.0, 3.0], "NaN weights changed")
    expect(list(scale) == [-7.5, -7.5] and list(offset) == [12345, 12345], "NaN views changed")

    # An infinite weight makes the scale illegal; the weights stay as they were.
    buf = (ctypes.c_float * 4)(1.0, 2.0, float("inf"), 3.0)
    scale, offset, s, o = views(2)
    expect(lib.ArqQuantFloatPython(buf, 4, ArqParam(8, True, False), s, o) == NUMERICAL_ERROR, "inf status")
    expect(list(buf) == [1.0, 2.0, float("inf"), 3.0], "inf weights changed")
    expect(list(scale)[1] == float("inf") and list(offset)[1] == 12345, "inf views")

    # A null array behind a non-zero length (None from Python) is refused and nothing is written.
    for null_scale in (True, False):
        scale, offset, s, o = views(2)
        if null_scale:
            s = FloatData(2, None)
        else:
            o = IntData(2, None)
        fbuf = (ctypes.c_float * 4)(1.0, 2.0, 3.0, 4.0)
        dbuf = (ctypes.c_double * 4)(1.0, 2.0, 3.0, 4.0)
        codes = ctypes.create_string_buffer(b"\xa5" * 4, 4)
        rets = (lib.ArqQuantFloatPython(fbuf, 4, ArqParam(8, True, False), s, o),
                lib.ArqQuantDoublePython(dbuf, 4, ArqParam(8, True, True), s, o),
                lib.QuantRealDoublePython(dbuf, 4, s, o, 8, codes))
        tag = "null %s" % ("scale" if null_scale else "offset")
        expect(rets == (BAD_PARAMETERS_ERROR,) * 3, tag + " statuses %r" % (rets,))
        expect(list(fbuf) == [1.0, 2.0, 3.0, 4.0] and list(dbuf) == [1.0, 2.0, 3.0, 4.0], tag + " weights changed")
        expect(list(scale) == [-7.5, -7.5] and list(offset) == [12345, 12345], tag + " views changed")
        expect(codes.raw == b"\xa5" * 4, tag + " codes written")

    # A zero scale quantizes with 1.0 and the caller's array keeps 0.0.
    scale = (ctypes.c_float * 1)(0.0)
    offset = (ctypes.c_int * 1)(0)
    codes = ctypes.create_string_buffer(3)
    ret = lib.QuantRealDoublePython((ctypes.c_double * 3)(-1.5, 2.4, 300.0), 3, FloatData(1, scale),
                                    IntData(1, offset), 8, codes)
    expect(ret == 0 and codes.raw == bytes([0xFE, 2, 127]), "zero scale codes %r" % codes.raw)
    expect(scale[0] == 0.0, "zero scale was rewritten")

    return checks.report("arq ctypes")


if __name__ == "__main__":
    sys.exit(main())
