#!/usr/bin/env python3
"""Calibration memory and time of kalibro.onnx against ONNX Runtime's
quantize_static calibrators, in one run, on the ResNet example's model and
calibration crops (every point in a fresh process, measured the same way:
see examples/model/calibrate_worker.py).

  memory: calibration peak memory at 32, 64, 128, 256 and 512 images for
          kalibro HFMG (goal: the curve within 10%) and ONNX Runtime's
          MinMax, Percentile and Entropy beside it;
  time:   at 256 images, kalibro HFMG's calibration (model runs included)
          against MinMax (goal: at most 1.25x) and against Percentile and
          Entropy (goal: at least 3x faster), with kalibro's observer time
          and model-run time apart.

Run it the way the example runs (scripts/run_example.sh builds what it needs):
  PYTHONPATH=build/example/python build/example/venv/bin/python bench/bench_onnx_calibration.py [--threads 2]
"""

from __future__ import annotations

import argparse
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples", "model"))

import photos  # noqa: E402
import quantize_resnet as example  # noqa: E402
import resnet  # noqa: E402

COUNTS = (32, 64, 128, 256, 512)
TIMED = 256
JOBS = (("kalibro HFMG", example.KALIBRO_W8_HFMG),) + tuple(
    (label, spec) for label, spec in example.PLOT_JOBS if spec["tool"] == "ort"
)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--threads", type=int, default=2, help="CPUs each calibration may use (default 2)")
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--repeats", type=int, default=3, help=f"runs of each calibrator at {TIMED} images, the fastest kept (default 3)")
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench_onnx_") as work:
        fp32 = os.path.join(work, "fp32.onnx")
        prep = resnet.export(resnet.DEFAULT_MODEL, fp32)
        cal_paths, _ = photos.split(photos.manifest_paths())
        raw = os.path.join(work, "calibration.f32")
        photos.save_raw(photos.calibration_crops(cal_paths, max(COUNTS), prep, a.seed), raw)
        base = {"model": fp32, "input": "input", "shape": [3, prep.size, prep.size], "threads": a.threads}
        curves = example.memory_curves(base, raw, COUNTS, JOBS, work)
        # The time at TIMED images: the fastest of the sweep's run and the
        # repeats, against other load on the machine.
        timed = {label: next((r for c, _, r in curves[label] if c == TIMED), None) for label, _ in JOBS}
        for _ in range(a.repeats - 1):
            again = example.memory_curves(base, raw, (TIMED,), [(label, spec) for label, spec in JOBS if timed[label]], work)
            for label, points in again.items():
                if points and points[0][2]["calibration_seconds"] < timed[label]["calibration_seconds"]:
                    timed[label] = points[0][2]

    print(f"{resnet.DEFAULT_MODEL}, batch 1, {a.threads} CPUs per calibration, seed {a.seed}")
    print()
    print("calibration peak memory (MiB, resident set over the whole quantization call)")
    print(f"{'images':>8} | " + " | ".join(f"{label:>23}" for label, _ in JOBS))
    for n in COUNTS:
        cells = []
        for label, _ in JOBS:
            point = [m for c, m, _ in curves[label] if c == n]
            cells.append(f"{point[0] / 2**20:23,.0f}" if point else f"{'not run':>23}")
        print(f"{n:>8} | " + " | ".join(cells))
    k = [m for _, m, _ in curves["kalibro HFMG"]]
    spread = max(k) / min(k) - 1
    print(f"kalibro HFMG, 32 to 512 images: max/min - 1 = {100 * spread:.1f}% (goal: within 10%)")
    print()

    kal = timed["kalibro HFMG"]
    print(f"calibration time at {TIMED} images, fastest of {a.repeats} runs (model runs included; kalibro's shift-bit pass and "
          "weight quantization are not part of it, nor ONNX Runtime's weight quantization)")
    print(f"  kalibro HFMG             {kal['calibration_seconds']:7.2f} s  (model runs {kal['model_run_seconds']:.2f} s, "
          f"observers {kal['observer_seconds']:.2f} s; whole quantize() {kal['total_seconds']:.2f} s)")
    goals = {"ONNX Runtime MinMax": ("kalibro / MinMax", lambda r: r <= 1.25, "<= 1.25"),
             "ONNX Runtime Percentile": ("Percentile / kalibro", lambda r: r >= 3, ">= 3"),
             "ONNX Runtime Entropy": ("Entropy / kalibro", lambda r: r >= 3, ">= 3")}
    for label, (name, met, goal) in goals.items():
        r = timed[label]
        if r is None:
            print(f"  {label:24s}  not run at {TIMED} images")
            continue
        ratio = (kal["calibration_seconds"] / r["calibration_seconds"] if "MinMax" in label
                 else r["calibration_seconds"] / kal["calibration_seconds"])
        print(f"  {label:24s} {r['calibration_seconds']:7.2f} s  (whole quantize_static {r['total_seconds']:.2f} s)   "
              f"{name} = {ratio:.2f} (goal {goal}: {'met' if met(ratio) else 'not met'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
