"""One quantization run in a process of its own, so that its peak memory is its
own: kalibro.onnx.quantize or ONNX Runtime's quantize_static, on the same raw
calibration crops, measured the same way.

    python3 calibrate_worker.py JSON   ->   one JSON line on standard output

Peak memory: the kernel's high-water mark of the resident set (VmHWM, native
allocations included) is reset to the current resident set through
/proc/self/clear_refs just before the call, and the resident set before the
call is subtracted from it after.
"""

from __future__ import annotations

import json
import os
import sys
import time
from typing import Any, Dict


def _idle_ticks() -> Dict[int, int]:
    ticks = {}
    with open("/proc/stat", encoding="ascii") as f:
        for line in f:
            name = line.split(maxsplit=1)[0]
            if name.startswith("cpu") and name != "cpu":
                fields = line.split()
                ticks[int(name[3:])] = int(fields[4]) + int(fields[5])  # idle + iowait
    return ticks


def pin(threads: int) -> None:
    """Both tools size their thread pools from the CPUs the process may use:
    the `threads` CPUs idle longest over a fifth of a second (on a shared
    machine the first CPUs may be the busiest)."""
    cpus = sorted(os.sched_getaffinity(0))
    before = _idle_ticks()
    time.sleep(0.2)
    after = _idle_ticks()
    cpus.sort(key=lambda c: -(after.get(c, 0) - before.get(c, 0)))
    os.sched_setaffinity(0, cpus[: max(1, threads)])


def _kalibro(job: Dict[str, Any], feeds: Any) -> Dict[str, Any]:
    from kalibro.onnx import quantize

    n_out_of_m = tuple(job["n_out_of_m"]) if job.get("n_out_of_m") else None
    t0 = time.perf_counter()
    report = quantize(
        job["model"], feeds, job["output"], weights=job["weights"], weight_bits=job["weight_bits"],
        activations=job["activations"], n_out_of_m=n_out_of_m, record=job.get("record"), progress=False,
    )
    total = time.perf_counter() - t0
    return {
        "calibration_seconds": report.calibration_seconds,
        "model_run_seconds": report.model_run_seconds,
        "observer_seconds": report.observer_seconds,
        "total_seconds": total,
        "quantized_nodes": len(report.quantized_nodes),
        "notes": report.notes,
    }


def _onnxruntime(job: Dict[str, Any], feeds: Any) -> Dict[str, Any]:
    import onnxruntime
    from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static
    import importlib

    ort_quantize = importlib.import_module("onnxruntime.quantization.quantize")

    from photos import reader_for

    onnxruntime.set_default_logger_severity(3)
    timed = {"calibration_seconds": 0.0}
    create = ort_quantize.create_calibrator

    # The calibration part of quantize_static (augmented model, its session,
    # the pass over the feeds, the ranges), timed apart from the rest.
    def create_timed(*args: Any, **kwargs: Any) -> Any:
        t = time.perf_counter()
        calibrator = create(*args, **kwargs)
        timed["calibration_seconds"] += time.perf_counter() - t
        for name in ("collect_data", "compute_data"):
            method = getattr(calibrator, name)

            def wrapper(*a: Any, _method: Any = method, **k: Any) -> Any:
                t = time.perf_counter()
                try:
                    return _method(*a, **k)
                finally:
                    timed["calibration_seconds"] += time.perf_counter() - t

            setattr(calibrator, name, wrapper)
        return calibrator

    ort_quantize.create_calibrator = create_timed
    methods = {"minmax": CalibrationMethod.MinMax, "percentile": CalibrationMethod.Percentile,
               "entropy": CalibrationMethod.Entropy}
    t0 = time.perf_counter()
    quantize_static(
        job["model"], job["output"], reader_for(feeds), quant_format=QuantFormat.QDQ,
        op_types_to_quantize=["Conv", "Gemm", "MatMul"], per_channel=True, activation_type=QuantType.QUInt8,
        weight_type=QuantType.QInt8, calibrate_method=methods[job["method"]],
    )
    total = time.perf_counter() - t0
    return {"calibration_seconds": timed["calibration_seconds"], "total_seconds": total}


def run(job: Dict[str, Any]) -> Dict[str, Any]:
    from peak_memory import reset_peak, status_bytes
    from photos import RawFeeds

    pin(job.get("threads", 2))
    feeds = RawFeeds(job["feeds"], job["input"], job["shape"], job["count"], job.get("batch_size", 1))
    import onnx  # noqa: F401  (imports before the measurement: they are not calibration memory)
    import onnxruntime  # noqa: F401
    import onnxruntime.quantization  # noqa: F401

    import kalibro.onnx  # noqa: F401

    before = reset_peak()
    result = _kalibro(job, feeds) if job["tool"] == "kalibro" else _onnxruntime(job, feeds)
    result["peak_bytes"] = status_bytes("VmHWM") - before
    return result


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    print(json.dumps(run(json.loads(sys.argv[1]))))
