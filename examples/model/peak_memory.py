"""Peak resident memory of one call, native allocations (ONNX Runtime's)
included: the kernel's high-water mark of the resident set (VmHWM) is reset
to the current resident set through /proc/self/clear_refs just before the
call, and the resident set before it is subtracted after."""

from __future__ import annotations

import time
from typing import Callable, Optional, Tuple


def status_bytes(field: str) -> int:
    """A size field of /proc/self/status (VmRSS, VmHWM), in bytes."""
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise OSError(f"/proc/self/status has no {field}")


def reset_peak() -> int:
    """Resets VmHWM to the current resident set and returns that, in bytes."""
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")
    return status_bytes("VmRSS")


def measured(fn: Callable[[], object]) -> Tuple[object, float, Optional[int]]:
    """fn's result, its wall time and the peak growth of the resident set while
    it ran, in bytes; None where /proc does not allow the reset."""
    try:
        before: Optional[int] = reset_peak()
    except OSError:
        before = None
    t0 = time.perf_counter()
    result = fn()
    seconds = time.perf_counter() - t0
    peak = None if before is None else max(0, status_bytes("VmHWM") - before)
    return result, seconds, peak
