#!/usr/bin/env python3
"""Cost of calling through the kalibro package against calling the library
directly, for 1M-element inputs.

The direct call goes through ctypes to the same libkalibro the package uses
(the C entry points, or the C++ functions by their exported names), on the
same data, so the difference is the package's own work: argument checks,
releasing the GIL, collecting the message lines and building the results.
Each case runs the two interleaved and keeps the fastest of the repetitions.

usage: PYTHONPATH=<build>/python python3 bench/bench_python_overhead.py [--lib <build>/libkalibro.so] [--reps N]
"""

import argparse
import ctypes
import os
import sys
import time

import numpy as np

import kalibro

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from ctypes_lib import IFMR_QUANT_FLOAT, ArqParam, IfmrParam, load_kalibro  # noqa: E402
from ctypes_lib import array_views as views  # noqa: E402

N = 1 << 20


def best(fn, reps):
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main():
    default_lib = os.path.join(os.path.dirname(kalibro.__file__), "..", "..", "libkalibro.so")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=default_lib, help="the libkalibro the package links (default: build tree)")
    ap.add_argument("--reps", type=int, default=100)
    args = ap.parse_args()
    lib = load_kalibro(os.path.abspath(args.lib))
    ifmr_f32 = getattr(lib, IFMR_QUANT_FLOAT)

    rng = np.random.default_rng(0)
    channels = 64
    w32 = rng.standard_normal((channels, N // channels)).astype(np.float32)
    w64 = w32.astype(np.float64)
    act = np.abs(rng.standard_normal(N)).astype(np.float32)
    scale = np.zeros(channels, np.float32)
    offset = np.zeros(channels, np.int32)
    codes = np.zeros(N, np.int8)
    one_s = np.zeros(1, np.float32)
    one_o = np.zeros(1, np.int32)

    def arq_direct(w):
        entry = lib.ArqQuantFloatPython if w.dtype == np.float32 else lib.ArqQuantDoublePython
        return lambda: entry(w.ctypes.data, w.size, ArqParam(8, True, False), *views(scale, offset))

    def arq_copy_direct(w):
        def run():
            c = w.copy()
            entry = lib.ArqQuantFloatPython if w.dtype == np.float32 else lib.ArqQuantDoublePython
            entry(c.ctypes.data, c.size, ArqParam(8, True, False), *views(scale, offset))
        return run

    _, s64, o64 = kalibro.arq(w64)
    ifmr_param = IfmrParam(0, 8, True, 0.7, 1.3, 0.01, 0.999999, 0.999999)
    infer_param = IfmrParam(1, 8, True, 0.7, 1.3, 0.01, 0.999999, 0.999999)
    a_scale, a_offset = 0.01, -128

    def ifmr_direct():
        s, o = views(one_s, one_o)
        ifmr_f32(ctypes.c_void_p(act.ctypes.data), ctypes.c_uint(N), ctypes.byref(ifmr_param), ctypes.byref(s),
                 ctypes.byref(o))

    def ifmr_package():
        i = kalibro.Ifmr(8, True)
        i.observe(act)
        return i.scale

    fq = act.copy()
    fq_direct_data = fq  # the same data for both: its values decide the rounding work

    def fake_quant_direct():
        one_s[0], one_o[0] = a_scale, a_offset
        s, o = views(one_s, one_o)
        ifmr_f32(ctypes.c_void_p(fq_direct_data.ctypes.data), ctypes.c_uint(N), ctypes.byref(infer_param),
                 ctypes.byref(s), ctypes.byref(o))

    cases = [
        ("arq float32, in place", lambda: kalibro.arq(w32, inplace=True), arq_direct(w32.copy())),
        ("arq float64, in place", lambda: kalibro.arq(w64, inplace=True), arq_direct(w64.copy())),
        ("arq float32, new array", lambda: kalibro.arq(w32), arq_copy_direct(w32)),
        ("arq_codes float64", lambda: kalibro.arq_codes(w64, s64, o64),
         lambda: lib.QuantRealDoublePython(w64.ctypes.data, N, *views(s64, o64), 8, codes.ctypes.data)),
        ("fake_quant float32, in place", lambda: kalibro.fake_quant(fq, a_scale, a_offset, inplace=True),
         fake_quant_direct),
        ("Ifmr calibration float32", ifmr_package, ifmr_direct),
    ]
    print(f"{N} elements, best of {args.reps} (OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'default')})")
    print(f"{'case':32} {'package ms':>11} {'direct ms':>10} {'ratio':>7}")
    for name, package, direct in cases:
        package()
        direct()
        tp, td = [], []
        for _ in range(args.reps):
            tp.append(best(package, 1))
            td.append(best(direct, 1))
        p, d = min(tp), min(td)
        print(f"{name:32} {1000 * p:11.3f} {1000 * d:10.3f} {p / d:7.3f}")


if __name__ == "__main__":
    main()
