"""The NUQ C entry points called the way the Python layer calls them: ctypes,
NuqParam / FloatData / IntData passed by value. Expected values are worked
out here by hand or with a plain reference of the integer codes."""

import ctypes
import sys

from ctypes_lib import BAD_PARAMETERS_ERROR, Checks, FloatData, IntData, NuqParam, f32, load_kalibro, round_away


def views(channels):
    scale = (ctypes.c_float * channels)(*([-7.5] * channels))
    offset = (ctypes.c_int * channels)(*([12345] * channels))
    return scale, offset, FloatData(channels, scale), IntData(channels, offset)


def main():
    lib = load_kalibro()
    checks = Checks()
    expect = checks.expect

    # Symmetric, by hand: scale 4/128 maps {-4, 0.5, 1, 1.5} to codes {-128, 16, 32, 48};
    # two centres end at {32, -128}, so the weights become {-4, 1, 1, 1}.
    for steps in (0, 1):
        buf = (ctypes.c_double * 4)(-4.0, 0.5, 1.0, 1.5)
        scale, offset, s, o = views(1)
        ret = lib.NuqQuantPython(buf, 4, NuqParam(2, False, steps), s, o)
        expect(ret == 0, "symmetric status %d" % ret)
        expect(list(scale) == [0.03125] and list(offset) == [0], "symmetric factors %r %r" % (list(scale),
                                                                                          list(offset)))
        expect(list(buf) == [-4.0, 1.0, 1.0, 1.0], "symmetric weights %r" % list(buf))

    # With offset, by hand: ARQ gives scale 5/255 and offset -128, the codes of
    # {1, 5} are about -77 and 127 and are the two centres; the refit keeps
    # s = 1326 / 67626 = 1/51 and o = -128. The weights come back as
    # (level - offset) * scale, i.e. close to {1, 5}: in the other offset
    # convention they would be shifted by about the whole range.
    for steps in (0, 2):
        buf = (ctypes.c_double * 2)(1.0, 5.0)
        scale, offset, s, o = views(1)
        ret = lib.NuqQuantPython(buf, 2, NuqParam(2, True, steps), s, o)
        expect(ret == 0, "offset status %d" % ret)
        expected_scale = f32(5.0 / 255.0) if steps == 0 else f32(1.0 / 51.0)
        expect(abs(scale[0] - expected_scale) <= 1e-9 and offset[0] == -128,
               "offset factors %r %r (steps %d)" % (scale[0], offset[0], steps))
        expect(abs(buf[0] - 1.0) < 1e-5 and abs(buf[1] - 5.0) < 1e-5, "offset weights %r" % list(buf))

    # Integer codes: offset + round(x / s), low 8 bits, per channel.
    data = [-5.0, 300.0, 2.5, -2.5, 1.0, 0.4, 126.0, -129.0]
    scales = [1.0, 0.5]
    offsets = [0, 3]
    scale = (ctypes.c_float * 2)(*scales)
    offset = (ctypes.c_int * 2)(*offsets)
    out = ctypes.create_string_buffer(len(data))
    ret = lib.NuqQuantRealPython((ctypes.c_double * len(data))(*data), len(data), FloatData(2, scale),
                                 IntData(2, offset), out)
    expected = []
    for i, x in enumerate(data):
        c = i // 4
        expected.append((offsets[c] + int(round_away(x / scales[c]))) & 0xFF)
    expect(ret == 0 and list(out.raw) == expected, "codes %r != %r" % (list(out.raw), expected))
    expect(expected[0] == 0xFB and expected[1] == 0x2C, "wrap-around of the reference")

    # Null data pointers: a status, never a crash; nothing written.
    scale, offset, s, o = views(1)
    ret = lib.NuqQuantPython(None, 4, NuqParam(2, False, 1), s, o)
    expect(ret == BAD_PARAMETERS_ERROR, "null data status %d" % ret)
    expect(list(scale) == [-7.5] and list(offset) == [12345], "null data views changed")
    out = ctypes.create_string_buffer(b"\x11" * 4, 4)
    ret = lib.NuqQuantRealPython(None, 4, FloatData(1, scale), IntData(1, offset), out)
    expect(ret == BAD_PARAMETERS_ERROR and out.raw == b"\x11" * 4, "null real data status %d" % ret)
    buf = (ctypes.c_double * 2)(1.0, 2.0)
    ret = lib.NuqQuantRealPython(buf, 2, FloatData(1, scale), IntData(1, offset), None)
    expect(ret == BAD_PARAMETERS_ERROR, "null output status %d" % ret)
    ret = lib.NuqQuantPython(buf, 2, NuqParam(2, False, 1), FloatData(1, None), IntData(1, offset))
    expect(ret == BAD_PARAMETERS_ERROR and list(buf) == [1.0, 2.0], "null scale array status %d" % ret)

    # No cluster: rejected before anything is written.
    scale, offset, s, o = views(1)
    ret = lib.NuqQuantPython(buf, 2, NuqParam(0, True, 1), s, o)
    expect(ret == BAD_PARAMETERS_ERROR and list(buf) == [1.0, 2.0] and list(scale) == [-7.5],
           "numClusters 0 status %d" % ret)

    return checks.report("nuq ctypes")


if __name__ == "__main__":
    sys.exit(main())
