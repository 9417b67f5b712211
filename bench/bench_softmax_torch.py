#!/usr/bin/python3
"""Times kalibro's fast softmax against torch.softmax, one thread, in one process.

    /usr/bin/python3 bench/bench_softmax_torch.py [libkalibro.so] [repetitions]

The library defaults to $KALIBRO_LIB, else build/release/libkalibro.so. Both run
on the calling thread (OMP_NUM_THREADS=1 is set before the library loads,
torch.set_num_threads(1)) over the softmax axis of the shapes of BM_FastSoftmax
([8, 4096, 64] and [64, 1000], logits from N(0, 2^2)), ours with a = 0.5,
b = 1/6 and threshold -4. Every repetition times one batch of each side,
alternating which goes first, on the thread's CPU clock; the medians per call
are printed with speed = torch time / our time (above 1: ours is faster).

The package does not wrap the fast softmax, so the exported C++ functor is
called through ctypes: its `this` is an empty object and SoftmaxParam is laid
out as the x86-64 Itanium ABI and libstdc++ lay it out (five 4-byte fields,
then the std::vector<int> as its begin, end and capacity pointers). The result
is checked against a numpy evaluation of the same cubic softmax before timing
(to a relative 1e-4: the cubic goes negative above -4, so a group sum can be
small against its terms).
"""
import ctypes
import os
import statistics
import sys
import time

os.environ["OMP_NUM_THREADS"] = "1"

import numpy as np  # noqa: E402
import torch  # noqa: E402

SHAPES = ((8, 4096, 64), (64, 1000))
A, B, THRESHOLD = 0.5, 1.0 / 6.0, -4.0
FUNCTOR = "_ZNK8VexaTfOp18FastSoftmaxFunctorIN4util16ThreadPoolDeviceEfEclEPKfPfRNS_12SoftmaxParamE"


class SoftmaxParam(ctypes.Structure):
    _fields_ = [("quadraticCoef", ctypes.c_float), ("cubicCoef", ctypes.c_float), ("threshold", ctypes.c_float),
                ("axis", ctypes.c_int), ("length", ctypes.c_int),
                ("shapeBegin", ctypes.c_void_p), ("shapeEnd", ctypes.c_void_p), ("shapeCapacity", ctypes.c_void_p)]


def load(path):
    lib = ctypes.CDLL(path)
    fn = getattr(lib, FUNCTOR)
    fn.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.POINTER(SoftmaxParam)]
    fn.restype = ctypes.c_int
    return fn


def reference(x):
    d = (x - x.max(axis=-1, keepdims=True)).astype(np.float64)
    p = np.where(d <= THRESHOLD, 0.0, B * d ** 3 + A * d * d + d + 1.0)
    return p / p.sum(axis=-1, keepdims=True)


def time_batch(fn, calls):
    start = time.thread_time_ns()
    for _ in range(calls):
        fn()
    return (time.thread_time_ns() - start) / calls


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.environ.get("KALIBRO_LIB", "build/release/libkalibro.so")
    repetitions = int(sys.argv[2]) if len(sys.argv) > 2 else 41
    functor = load(path)
    torch.set_num_threads(1)
    rng = np.random.default_rng(42)
    this = ctypes.c_char()
    print(f"fast softmax vs torch.softmax {torch.__version__}, one thread, median of {repetitions}")
    for shape in SHAPES:
        x = (rng.standard_normal(shape) * 2.0).astype(np.float32)
        out = np.empty_like(x)
        dims = (ctypes.c_int * len(shape))(*shape)
        begin = ctypes.addressof(dims)
        end = begin + ctypes.sizeof(dims)
        param = SoftmaxParam(A, B, THRESHOLD, len(shape) - 1, x.size, begin, end, end)
        xt = torch.from_numpy(x)

        def ours():
            functor(ctypes.byref(this), x.ctypes.data, out.ctypes.data, ctypes.byref(param))

        def peer():
            torch.softmax(xt, dim=-1)

        ours()
        if not np.allclose(out, reference(x), rtol=1e-4, atol=1e-6):
            sys.exit(f"error: the fast softmax on {list(shape)} does not match the numpy evaluation")
        calls = max(1, int(2e6 // x.size))
        ours_ns, peer_ns = [], []
        for r in range(repetitions):
            if r % 2 == 0:
                ours_ns.append(time_batch(ours, calls))
                peer_ns.append(time_batch(peer, calls))
            else:
                peer_ns.append(time_batch(peer, calls))
                ours_ns.append(time_batch(ours, calls))
        o, p = statistics.median(ours_ns), statistics.median(peer_ns)
        print(f"{str(list(shape)):>14}: ours {o / 1e6:8.4f} ms   torch {p / 1e6:8.4f} ms   speed {p / o:5.2f}x torch's")


if __name__ == "__main__":
    main()
