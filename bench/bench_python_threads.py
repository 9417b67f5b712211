#!/usr/bin/env python3
"""Package calls from several Python threads at once: throughput of 2 threads
against 1, and the latency of a short call while another thread runs a long one.

Each kernel's case runs a fixed number of calls on one thread (the baseline),
then the same number on each of the threads together, on separate data; the
ratio is (calls done / time) with threads over the same for one thread, so 2.0
is perfect overlap and 1.0 full serialisation. OpenMP teams are one thread
(OMP_NUM_THREADS=1, set here unless given), so the overlap comes from the
package alone. The latency case times a small arq alone and while another
thread is inside a long nuq (median of the repetitions).

usage: PYTHONPATH=<build>/python python3 bench/bench_python_threads.py [--threads 2] [--calls 6]
"""

import argparse
import os
import statistics
import threading
import time

os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import kalibro  # noqa: E402

GOAL = 1.8  # for nuq and Hfmg.observe with two threads


def kernels(rng):
    """name -> (make data, one call on that data)."""
    weights = lambda: rng.standard_normal((8, 6000))  # noqa: E731
    batch = lambda: rng.standard_normal(1 << 22).astype(np.float32)  # noqa: E731

    def ifmr(x):
        calibrator = kalibro.Ifmr(8)
        calibrator.observe(x)
        return calibrator.scale

    def hfmg(x):
        calibrator = kalibro.Hfmg(8)
        calibrator.observe(x)

    return {
        "nuq": (weights, lambda w: kalibro.nuq(w, 16, num_steps=2)),
        "Hfmg.observe": (batch, hfmg),
        "Ifmr": (lambda: rng.standard_normal(1 << 20).astype(np.float32), ifmr),
        "arq": (lambda: rng.standard_normal((256, 1 << 14)).astype(np.float32), lambda w: kalibro.arq(w, 8)),
    }


def run_threads(call, data, threads):
    """Seconds for every thread to make its calls, each on its own list of inputs."""
    start = threading.Barrier(threads + 1)

    def work(inputs):
        start.wait()
        for x in inputs:
            call(x)

    pool = [threading.Thread(target=work, args=(data[t],)) for t in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def throughput(name, make, call, threads, calls, reps):
    data = [[make() for _ in range(calls)] for _ in range(threads)]
    call(data[0][0])  # warm up
    one = min(run_threads(call, data[:1], 1) for _ in range(reps))
    many = min(run_threads(call, data, threads) for _ in range(reps))
    ratio = (threads * calls / many) / (calls / one)
    goal = ""
    if threads == 2 and name in ("nuq", "Hfmg.observe"):
        goal = f"   (goal >= {GOAL:.1f}x: {'met' if ratio >= GOAL else 'MISSED'})"
    print(f"{name:<13} {calls / one:9.2f} calls/s {threads * calls / many:9.2f} calls/s   {ratio:5.2f}x{goal}")


def latency(reps):
    small = np.random.default_rng(1).standard_normal((64, 64)).astype(np.float32)
    long_weights = np.random.default_rng(2).standard_normal((8, 40000))

    def timed():
        t0 = time.perf_counter()
        kalibro.arq(small, 8)
        return time.perf_counter() - t0

    alone = statistics.median(timed() for _ in range(reps))
    t0 = time.perf_counter()
    kalibro.nuq(long_weights, 16, num_steps=2)
    long_call = time.perf_counter() - t0

    samples = []
    running = threading.Event()

    def long_nuq():
        running.set()
        kalibro.nuq(long_weights, 16, num_steps=2)

    worker = threading.Thread(target=long_nuq)
    worker.start()
    running.wait()
    time.sleep(0.05)
    while worker.is_alive() and len(samples) < reps:
        samples.append(timed())
    worker.join()
    during = statistics.median(samples)
    held = "held behind it" if during > long_call / 2 else "not held behind it"
    print(f"\nshort arq (64x64 float32): {alone * 1e6:8.1f} us alone, {during * 1e6:8.1f} us (median of "
          f"{len(samples)}) while another thread runs a {long_call * 1e3:.0f} ms nuq: {held}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--calls", type=int, default=6, help="calls per thread")
    ap.add_argument("--reps", type=int, default=3, help="repetitions; the fastest counts")
    args = ap.parse_args()
    print(f"OMP_NUM_THREADS={os.environ['OMP_NUM_THREADS']}, {os.cpu_count()} processors")
    print(f"{'kernel':<13} {'1 thread':>17} {f'{args.threads} threads':>17}   ratio")
    rng = np.random.default_rng(0)
    for name, (make, call) in kernels(rng).items():
        throughput(name, make, call, args.threads, args.calls, args.reps)
    latency(200)


if __name__ == "__main__":
    main()
