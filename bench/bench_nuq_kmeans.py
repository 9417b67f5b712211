#!/usr/bin/python3
"""The whole kalibro.nuq call against scikit-learn's KMeans on the same problem.

    PYTHONPATH=<build>/python /usr/bin/python3 bench/bench_nuq_kmeans.py [--reps N] [--lib <build>/libkalibro.so]

1M float32 weights, 256 channels of 4096 from N(0, 0.05^2) with a fixed seed.
kalibro.nuq(w, K) is timed whole: the 8-bit ARQ start, the mapping to the
code domain, the seeding and the weighted Lloyd iterations (at most 200),
the rounding and the fake-quantized result. KMeans(n_clusters=K,
algorithm="lloyd", n_init=1, max_iter=200, tol=0) is timed on fit alone, on
the same code-domain values and per-element weights, started from the same
seeds (kalibro's own seeding, called through ctypes), so its side carries
less work. Both run on one core (OMP_NUM_THREADS=1 and threadpoolctl),
alternating in this process; the figures are medians of the thread CPU time
over the repetitions, and ratio = KMeans / kalibro (above 1: kalibro is
faster). The rounded KMeans centres are compared with kalibro's levels as a
check that both solved the same problem.
"""

import os

os.environ["OMP_NUM_THREADS"] = "1"  # before numpy and scikit-learn start their pools

import argparse  # noqa: E402
import ctypes  # noqa: E402
import statistics  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
from sklearn.cluster import KMeans  # noqa: E402

import kalibro  # noqa: E402

try:
    from threadpoolctl import threadpool_limits
except ImportError:  # the environment variable alone then holds the pools to one thread
    threadpool_limits = None

CHANNELS = 256
PER_CHANNEL = 4096
KMEANS_INIT_FLOAT = "_ZN10VexaCommon10KmeansInitIfEEvRSt6vectorIT_SaIS2_EES5_"


class StdVector(ctypes.Structure):
    """The library's std::vector on this platform (GNU C++ library): begin,
    end and end of storage. KmeansInit reads values and writes the elements
    of centers, never resizing either, so numpy buffers can stand in."""
    _fields_ = [("begin", ctypes.c_void_p), ("end", ctypes.c_void_p), ("cap", ctypes.c_void_p)]


def vector_over(a):
    return StdVector(a.ctypes.data, a.ctypes.data + a.nbytes, a.ctypes.data + a.nbytes)


def code_domain(w, scale, offset):
    """What the kernel clusters: x / s + o in float32, clamped to [-128, 127],
    and each element's weight (s_c / min s)^2 normalised over the channels."""
    s = scale.astype(np.float32)[:, None]
    o = offset.astype(np.float32)[:, None]
    codes = np.clip(w / s + o, np.float32(-128), np.float32(127)).astype(np.float32).ravel()
    t = (scale.astype(np.float64) / float(scale.astype(np.float64).min())) ** 2
    total = 0.0
    for v in t:  # the kernel's channel-order sum
        total += float(v)
    weights = np.repeat(t / total, w.shape[1])
    return codes, weights


def kalibro_seeds(lib, codes, k):
    centers = np.zeros(k, np.float32)
    fn = getattr(lib, KMEANS_INIT_FLOAT)
    fn.argtypes = [ctypes.POINTER(StdVector), ctypes.POINTER(StdVector)]
    fn.restype = None
    values = np.ascontiguousarray(codes)
    vv, cv = vector_over(values), vector_over(centers)
    fn(ctypes.byref(vv), ctypes.byref(cv))
    return centers


def thread_seconds(fn):
    t0 = time.thread_time()
    result = fn()
    return time.thread_time() - t0, result


def run(lib, w, k, reps):
    _, scale, offset = kalibro.arq(w, 8)
    codes, weights = code_domain(w, scale, offset)
    seeds = kalibro_seeds(lib, codes, k)
    x = codes.reshape(-1, 1)

    def ours():
        return kalibro.nuq(w, k)

    def theirs():
        km = KMeans(n_clusters=k, algorithm="lloyd", init=seeds.reshape(-1, 1), n_init=1, max_iter=200, tol=0)
        return km.fit(x, sample_weight=weights)

    t_ours, t_theirs = [], []
    result = fitted = None
    for r in range(reps):
        pair = [(t_ours, ours), (t_theirs, theirs)]
        for times, fn in (pair if r % 2 == 0 else pair[::-1]):
            t, out = thread_seconds(fn)
            times.append(t)
            if fn is ours:
                result = out
            else:
                fitted = out
    mine, other = statistics.median(t_ours), statistics.median(t_theirs)
    levels = result[3]
    rounded = np.floor(np.abs(fitted.cluster_centers_.ravel()) + 0.5) * np.sign(fitted.cluster_centers_.ravel())
    same = int(np.sum(levels == rounded.astype(np.int32)))
    print(f"K = {k:3d}: kalibro.nuq {1000 * mine:9.1f} ms   KMeans {1000 * other:9.1f} ms "
          f"({fitted.n_iter_} iterations)   ratio {other / mine:6.2f}   levels equal {same}/{k}")


def main():
    default_lib = os.path.join(os.path.dirname(kalibro.__file__), "..", "..", "libkalibro.so")
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--lib", default=default_lib, help="the libkalibro the package links (default: build tree)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--clusters", type=int, nargs="+", default=[16, 256])
    args = ap.parse_args()
    lib = ctypes.CDLL(os.path.abspath(args.lib))
    rng = np.random.default_rng(42)
    w = (rng.standard_normal((CHANNELS, PER_CHANNEL)) * 0.05).astype(np.float32)
    print(f"{w.size} float32 weights ({CHANNELS} x {PER_CHANNEL}), one core, median thread CPU time of {args.reps} "
          "alternating runs")
    limits = threadpool_limits(limits=1) if threadpool_limits is not None else None
    try:
        for k in args.clusters:
            run(lib, w, k, args.reps)
    finally:
        if limits is not None:
            limits.unregister()


if __name__ == "__main__":
    main()
