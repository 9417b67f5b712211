#!/usr/bin/env python3
"""A pretrained ResNet-18 quantized to int8 with kalibro, beside ONNX Runtime's own calibrators.

timm/resnet18.a1_in1k is downloaded from the Hugging Face hub by name and
built as an fp32 ONNX model (resnet.py, no torch). It is calibrated on
photographs that ship with Debian and Python packages (photos.py) and
evaluated on other photographs of the same packages: every configuration's
QDQ model runs in ONNX Runtime with its int8 kernels, and its top-1 and top-5
classes are compared with those of the fp32 model on the same crops. This is
agreement with the fp32 model, not accuracy against labels: no labelled data
set can be downloaded here.

Every quantization runs in a process of its own (calibrate_worker.py), which
measures its peak resident memory the same way for kalibro and ONNX Runtime.
Same seed, same table (the times and memory figures aside).
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import subprocess
import sys
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
PROG = os.path.basename(sys.argv[0])

# (label, job): the table's rows after fp32, in order.
KALIBRO_W8_HFMG = {"tool": "kalibro", "weights": "arq", "weight_bits": 8, "activations": "hfmg"}
ROWS: Tuple[Tuple[str, Dict[str, Any]], ...] = (
    ("kalibro W8 ARQ / A8 HFMG", KALIBRO_W8_HFMG),
    ("kalibro W8 ARQ / A8 IFMR", {"tool": "kalibro", "weights": "arq", "weight_bits": 8, "activations": "ifmr"}),
    ("ONNX Runtime MinMax", {"tool": "ort", "method": "minmax"}),
    ("ONNX Runtime Percentile", {"tool": "ort", "method": "percentile"}),
    ("ONNX Runtime Entropy", {"tool": "ort", "method": "entropy"}),
    ("kalibro W4 NUQ-16 / A8 HFMG", {"tool": "kalibro", "weights": "nuq", "weight_bits": 4, "activations": "hfmg"}),
    ("kalibro W4 ARQ / A8 HFMG", {"tool": "kalibro", "weights": "arq", "weight_bits": 4, "activations": "hfmg"}),
    ("kalibro 2:4 + W8 ARQ / A8 HFMG",
     {"tool": "kalibro", "weights": "arq", "weight_bits": 8, "activations": "hfmg", "n_out_of_m": [2, 4]}),
)
PLOT_COUNTS = (32, 64, 128, 256, 512)
PLOT_JOBS = (
    ("kalibro HFMG", KALIBRO_W8_HFMG),
    ("kalibro IFMR", ROWS[1][1]),
    ("ONNX Runtime MinMax", ROWS[2][1]),
    ("ONNX Runtime Percentile", ROWS[3][1]),
    ("ONNX Runtime Entropy", ROWS[4][1]),
)
INT8_KERNELS = ("QLinearConv", "QGemm", "QLinearMatMul", "MatMulInteger", "ConvInteger", "QLinearAdd",
                "QLinearGlobalAveragePool", "DynamicQuantizeLinear")


class UsageError(Exception):
    pass


def fail(message: str) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)
    sys.exit(1)


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> None:  # one line and status 1, like every other input error
        fail(message)


def _positive(name: str, text: str, low: int, high: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise UsageError(f"{name} must be an integer, not {text!r}") from None
    if not low <= value <= high:
        raise UsageError(f"{name} must lie in [{low}, {high}], not {value}")
    return value


def parse_args(argv: Sequence[str]) -> argparse.Namespace:
    p = Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("--model", default="timm/resnet18.a1_in1k", help="hub model id of a ResNet (default timm/resnet18.a1_in1k)")
    p.add_argument("--images", metavar="DIR",
                   help="your own photographs instead of the bundled ones (split the same way: odd positions calibrate)")
    p.add_argument("--calibration", default="128", help="calibration images, 1..4096 (default 128)")
    p.add_argument("--evaluation", default="512", help="evaluation crops at least, 1..8192 (default 512)")
    p.add_argument("--seed", default="0", help="seed of the crops (default 0)")
    p.add_argument("--threads", default="2", help="CPUs each calibration may use (default 2)")
    p.add_argument("--out", default="resnet_out", help="folder for the models, the record file and the crops (default resnet_out)")
    p.add_argument("--plot", metavar="FILE.png", help="also draw calibration peak memory against 32..512 calibration images")
    p.add_argument("--rows", default="all", help="'all', or 'kalibro' for fp32 and the W8 HFMG row alone")
    a = p.parse_args(argv)
    try:
        a.calibration = _positive("--calibration", a.calibration, 1, 4096)
        a.evaluation = _positive("--evaluation", a.evaluation, 1, 8192)
        a.seed = _positive("--seed", a.seed, 0, 2**32 - 1)
        a.threads = _positive("--threads", a.threads, 1, 256)
    except UsageError as error:
        fail(str(error))
    if a.rows not in ("all", "kalibro"):
        fail(f"--rows must be 'all' or 'kalibro', not {a.rows!r}")
    if a.plot is not None and not a.plot.lower().endswith(".png"):
        fail(f"--plot must name a .png file, not {a.plot!r}")
    if a.plot is not None and not os.path.isdir(os.path.dirname(os.path.abspath(a.plot))):
        fail(f"--plot {a.plot!r}: folder {os.path.dirname(os.path.abspath(a.plot))!r} does not exist")
    return a


def log(message: str) -> None:
    print(f"[{time.strftime('%H:%M:%S')}] {message}", file=sys.stderr, flush=True)


def run_worker(job: Dict[str, Any]) -> Dict[str, Any]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([HERE] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    done = subprocess.run([sys.executable, os.path.join(HERE, "calibrate_worker.py"), json.dumps(job)],
                          capture_output=True, text=True, env=env)
    if done.returncode != 0:
        lines = [line for line in done.stderr.strip().splitlines() if line.strip()]
        raise RuntimeError(f"{job.get('tool')} quantization failed: {lines[-1] if lines else done.returncode}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def session(path: str, threads: int, optimized: Optional[str] = None):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3
    options.intra_op_num_threads = threads
    if optimized is not None:
        options.optimized_model_filepath = optimized
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def logits(path: str, crops: np.ndarray, threads: int, batch: int = 32) -> np.ndarray:
    s = session(path, threads)
    return np.concatenate([s.run(None, {"input": crops[i : i + batch]})[0] for i in range(0, len(crops), batch)])


def latency_ms(path: str, crop: np.ndarray, repeats: int = 40) -> float:
    s = session(path, 1)
    x = crop[None]
    for _ in range(5):
        s.run(None, {"input": x})
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        s.run(None, {"input": x})
        times.append(time.perf_counter() - t)
    return statistics.median(times) * 1e3


def agreement(reference: np.ndarray, other: np.ndarray) -> Tuple[float, float, float]:
    """Top-1 agreement (same top class), top-5 agreement (the fp32 top class
    among the other's five largest), logit SQNR in dB."""
    from resnet import top_k

    ref_top = np.argmax(reference, axis=1)
    top1 = float(np.mean(np.argmax(other, axis=1) == ref_top))
    top5 = float(np.mean(np.any(top_k(other, 5) == ref_top[:, None], axis=1)))
    ref = reference.astype(np.float64)
    noise = float(np.sum((other.astype(np.float64) - ref) ** 2))
    sqnr = math.inf if noise == 0 else 10 * math.log10(float(np.sum(ref**2)) / noise)
    return top1, top5, sqnr


def optimized_op_counts(path: str, out: str) -> Dict[str, int]:
    import onnx

    session(path, 1, optimized=out)
    counts: Dict[str, int] = {}
    for node in onnx.load(out).graph.node:
        counts[node.op_type] = counts.get(node.op_type, 0) + 1
    return counts


def size(path: str) -> str:
    return f"{os.path.getsize(path) / 2**20:.1f} MiB"


def _mib(n: float) -> str:
    return f"{n / 2**20:,.0f} MiB"


def print_table(rows: List[List[str]]) -> None:
    header = ["configuration", "top-1 agreement with fp32", "top-5 agreement", "logit SQNR (dB)", "calibration time",
              "calibration peak memory", "int8 latency (ONNX Runtime, 1 thread, batch 1)", "model size"]
    widths = [max(len(header[i]), *(len(r[i]) for r in rows)) for i in range(len(header))]
    print(" | ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("-|-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join((c.ljust(w) if i == 0 else c.rjust(w)) for i, (c, w) in enumerate(zip(r, widths))).rstrip())


def memory_curves(base: Dict[str, Any], raw: str, counts: Sequence[int], jobs: Sequence[Tuple[str, Dict[str, Any]]],
                  out: str) -> Dict[str, List[Tuple[int, float, Dict[str, Any]]]]:
    """Per job, (images, peak bytes, worker result) at each count, every
    point in a fresh process. A calibrator that keeps every activation would
    need at the next count about the last count's memory scaled up: it is not
    run past half of the memory available then."""
    curves: Dict[str, List[Tuple[int, float, Dict[str, Any]]]] = {label: [] for label, _ in jobs}
    for label, spec in jobs:
        points = curves[label]
        for n in counts:
            if points and points[-1][1] * n / points[-1][0] > 0.5 * _available():
                log(f"{label} at {n} images not run (about {_mib(points[-1][1] * n / points[-1][0])} predicted)")
                continue
            job = dict(base, **spec, feeds=raw, count=n, output=os.path.join(out, "curve.onnx"))
            job.pop("record", None)
            result = run_worker(job)
            points.append((n, float(result["peak_bytes"]), result))
            log(f"{label} at {n} images: {_mib(result['peak_bytes'])}, calibration {result['calibration_seconds']:.1f} s")
    if os.path.exists(os.path.join(out, "curve.onnx")):
        os.remove(os.path.join(out, "curve.onnx"))
    return curves


def plot_memory(a: argparse.Namespace, base: Dict[str, Any], cal_paths: List[str], prep: Any) -> None:
    import photos

    raw = os.path.join(a.out, f"calibration_{a.seed}_{max(PLOT_COUNTS)}.f32")
    photos.save_raw(photos.calibration_crops(cal_paths, max(PLOT_COUNTS), prep, a.seed), raw)
    try:
        curves = memory_curves(base, raw, PLOT_COUNTS, PLOT_JOBS, a.out)
    finally:
        os.remove(raw)
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7.5, 4.8), dpi=120)
    for label, points in curves.items():
        skipped = [str(n) for n in PLOT_COUNTS if n not in {p[0] for p in points}]
        if skipped:
            label += f" (not run at {', '.join(skipped)}: over half the free memory)"
        if points:
            ax.plot([p[0] for p in points], [p[1] / 2**20 for p in points], marker="o",
                    linestyle="-" if label.startswith("kalibro") else "--", label=label)
    ax.set_xscale("log", base=2)
    ax.set_xticks(list(PLOT_COUNTS), [str(n) for n in PLOT_COUNTS])
    ax.set_yscale("log")
    ax.set_xlabel("calibration images (batch 1)")
    ax.set_ylabel("calibration peak memory (MiB, resident set)")
    ax.set_title(f"{a.model}: calibration peak memory")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper left", fontsize="small")
    fig.tight_layout()
    fig.savefig(a.plot)
    print(f"memory plot: {os.path.abspath(a.plot)}")
    for label, points in curves.items():
        print(f"  {label:24s} " + "  ".join(f"{n}: {_mib(m)}" for n, m, _ in points)
              + ("  (not run beyond: over half the free memory)" if len(points) < len(PLOT_COUNTS) else ""))


def _available() -> int:
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def main(argv: Sequence[str]) -> int:
    a = parse_args(argv)
    try:
        import onnx  # noqa: F401
        import onnxruntime  # noqa: F401
        import PIL  # noqa: F401
    except ImportError as error:
        fail(f"{error.name} is not installed (scripts/run_example.sh installs what this example needs)")
    import photos
    import resnet

    try:
        paths = photos.folder_paths(a.images) if a.images else photos.manifest_paths()
        cal_paths, eval_paths = photos.split(paths)
        for p in paths:
            photos.open_rgb(p)  # an unreadable image stops the run before anything is computed
    except ValueError as error:
        fail(str(error))
    if not os.path.isdir(a.out):
        try:
            os.makedirs(a.out)
        except OSError as error:
            fail(f"--out {a.out!r}: {error.strerror}")

    fp32_path = os.path.join(a.out, "resnet_fp32.onnx")
    log(f"{a.model}: downloading (or from the cache) and building the fp32 ONNX model")
    try:
        prep = resnet.export(a.model, fp32_path)
    except ValueError as error:
        fail(str(error))
    log(f"preprocessing from config.json: resize {prep.resize_to} ({prep.interpolation}), crop {prep.size}, "
        f"mean {prep.mean}, std {prep.std}")
    log(f"{len(cal_paths)} calibration photographs -> {a.calibration} crops; "
        f"{len(eval_paths)} evaluation photographs -> crops")
    raw = os.path.join(a.out, f"calibration_{a.seed}_{a.calibration}.f32")
    photos.save_raw(photos.calibration_crops(cal_paths, a.calibration, prep, a.seed), raw)
    crops = photos.evaluation_crops(eval_paths, a.evaluation, prep, a.seed)
    reference = logits(fp32_path, crops, a.threads)
    base = {"model": fp32_path, "input": "input", "shape": [3, prep.size, prep.size], "threads": a.threads,
            "feeds": raw, "count": a.calibration}

    table = [["fp32", "100.00%", "100.00%", "inf", "-", "-", f"{latency_ms(fp32_path, crops[0]):.1f} ms (fp32)",
              size(fp32_path)]]
    record = os.path.join(a.out, "resnet_record.txt")
    main_model = None
    rows = ROWS if a.rows == "all" else ROWS[:1]
    for index, (label, spec) in enumerate(rows):
        out = os.path.join(a.out, f"resnet_{index}.onnx")
        job = dict(base, **spec, output=out)
        if spec is KALIBRO_W8_HFMG:
            out = job["output"] = os.path.join(a.out, "resnet_w8a8_hfmg.onnx")
            if os.path.exists(record):
                os.remove(record)  # a fresh record file for this model
            job["record"] = record
            main_model = out
        log(f"{label}: quantizing")
        try:
            result = run_worker(job)
        except RuntimeError as error:
            fail(str(error))
        top1, top5, sqnr = agreement(reference, logits(out, crops, a.threads))
        table.append([label, f"{100 * top1:.2f}%", f"{100 * top5:.2f}%", f"{sqnr:.1f}",
                      f"{result['calibration_seconds']:.1f} s", _mib(result["peak_bytes"]),
                      f"{latency_ms(out, crops[0]):.1f} ms", size(out)])
        if out != main_model:
            os.remove(out)
    os.remove(raw)

    print(f"{a.model} on {len(crops)} evaluation crops of {len(eval_paths)} photographs, calibrated on "
          f"{a.calibration} crops of {len(cal_paths)} other photographs (seed {a.seed}, {a.threads} CPUs per calibration)")
    print()
    print_table(table)
    print()
    counts = optimized_op_counts(main_model, os.path.join(a.out, "resnet_w8a8_hfmg.optimized.onnx"))
    kernels = {k: v for k, v in sorted(counts.items()) if k in INT8_KERNELS}
    print("ONNX Runtime's optimized graph of the kalibro W8 ARQ / A8 HFMG model holds "
          + (", ".join(f"{v} {k}" for k, v in kernels.items()) or "no int8 kernel")
          + f" ({counts.get('Conv', 0)} Conv, {counts.get('Gemm', 0)} Gemm left in float)")
    print(f"QDQ model:   {os.path.abspath(main_model)}")
    print(f"record file: {os.path.abspath(record)}")
    if a.plot:
        plot_memory(a, base, cal_paths, prep)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
