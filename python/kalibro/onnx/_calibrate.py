"""Calibration runs: the fp32 model in ONNX Runtime with the tensors to
calibrate exposed as outputs, each batch handed to one observer per tensor."""

from __future__ import annotations

import sys
import time
from typing import Any, Callable, Dict, Iterator, List, Mapping, Optional, Sequence, Tuple

import numpy as np

import kalibro

Feed = Mapping[str, np.ndarray]

# An HFMG bin counts in 32 bits; a batch may add all its values to one bin.
HFMG_BIN_LIMIT = 2**32 - 1


class Batches:
    """The calibration set as passes over its feeds.

    A re-iterable (a list, or an object whose __iter__ returns a fresh iterator
    each time) is read once per pass; an ONNX Runtime data reader (get_next,
    and rewind when it has one) likewise; a one-shot iterator is read once and
    its feeds are kept for the later pass."""

    def __init__(self, calibration: Any, keep: bool = True) -> None:
        self._source = calibration
        self._keep = keep
        self._passes = 0
        self._kept: Optional[List[Feed]] = None
        self.kept_feeds = False
        self.length: Optional[int] = None
        if hasattr(calibration, "get_next"):
            self._kind = "reader"
        elif isinstance(calibration, Mapping):
            raise TypeError("calibration must be an iterable of feeds (dicts of arrays), not one feed")
        else:
            try:
                it = iter(calibration)
            except TypeError:
                raise TypeError(
                    f"calibration must be an iterable of feeds or a data reader with get_next(), "
                    f"not {type(calibration).__name__}"
                ) from None
            if it is calibration:
                self._kind = "once"
                self._first: Optional[Iterator[Feed]] = it
            else:
                self._kind = "iterable"
            try:
                self.length = len(calibration)
            except TypeError:
                self.length = None

    def next_pass(self) -> Iterator[Feed]:
        """The feeds once more: the first call reads the source, later calls
        rewind it (or give the kept feeds)."""
        number = self._passes
        self._passes += 1
        if self._kind == "reader":
            reader = self._source
            if number > 0:
                if hasattr(reader, "rewind"):
                    reader.rewind()
                elif self._kept is not None:
                    yield from self._kept
                    return
            keep = self._keep and number == 0 and not hasattr(reader, "rewind")
            if keep:
                self._kept = []
                self.kept_feeds = True
            while True:
                feed = reader.get_next()
                if feed is None:
                    return
                if keep:
                    self._kept.append(feed)
                yield feed
        elif self._kind == "once":
            if number == 0:
                self._kept = []
                self.kept_feeds = self._keep
                for feed in self._first:
                    if self._keep:
                        self._kept.append(feed)
                    yield feed
            else:
                yield from self._kept or []
        else:
            yield from iter(self._source)


class Progress:
    """Batches done of total and the elapsed time, on standard error."""

    def __init__(self, enabled: bool, total: Optional[int], what: str) -> None:
        self.enabled = enabled
        self.total = total
        self.what = what
        self.start = time.perf_counter()
        self.last = 0.0
        self.tty = enabled and sys.stderr.isatty()

    def step(self, done: int, final: bool = False) -> None:
        if not self.enabled:
            return
        now = time.perf_counter()
        if not final and now - self.last < (0.2 if self.tty else 2.0):
            return
        self.last = now
        of = f" of {self.total}" if self.total is not None else ""
        text = f"kalibro.onnx: {self.what}: batch {done}{of}, {now - self.start:.1f} s"
        if self.tty:
            sys.stderr.write("\r" + text + ("\n" if final else ""))
        else:
            sys.stderr.write(text + "\n")
        sys.stderr.flush()

    def finish(self, done: int, what: str) -> None:
        """The pass's last line, under `what`, with the pass's whole time."""
        self.what, self.total = what, done
        self.step(done, final=True)


def check_feed(feed: Any, inputs: Sequence[Any], index: int) -> Dict[str, np.ndarray]:
    """The feed as a dict of arrays matching the session's inputs."""
    if not isinstance(feed, Mapping):
        raise TypeError(f"calibration batch {index} is {type(feed).__name__}, not a dict of input arrays")
    names = [i.name for i in inputs]
    missing = [n for n in names if n not in feed]
    extra = [n for n in feed if n not in names]
    if missing or extra:
        parts = []
        if missing:
            parts.append("missing " + ", ".join(repr(n) for n in missing))
        if extra:
            parts.append("unknown " + ", ".join(repr(str(n)) for n in extra))
        raise ValueError(
            f"calibration batch {index} does not match the model's inputs "
            f"({', '.join(repr(n) for n in names)}): {'; '.join(parts)}"
        )
    out = {}
    for spec in inputs:
        value = np.asarray(feed[spec.name])
        want = _ORT_TYPES.get(spec.type)
        if want is not None and value.dtype != want:
            raise ValueError(
                f"calibration batch {index}: input {spec.name!r} is {value.dtype}, the model takes {np.dtype(want)}"
            )
        shape = list(spec.shape)
        if len(shape) != value.ndim or any(
            isinstance(d, int) and d != v for d, v in zip(shape, value.shape)
        ):
            declared = "(" + ", ".join(str(d) if isinstance(d, int) else str(d or "?") for d in shape) + ")"
            raise ValueError(
                f"calibration batch {index}: input {spec.name!r} has shape {tuple(value.shape)}, "
                f"the model takes {declared}"
            )
        if value.dtype.kind == "f":
            require_finite(value, f"calibration batch {index}: input {spec.name!r}")
        out[spec.name] = value
    return out


_ORT_TYPES = {
    "tensor(float)": np.float32,
    "tensor(double)": np.float64,
    "tensor(float16)": np.float16,
    "tensor(int64)": np.int64,
    "tensor(int32)": np.int32,
    "tensor(int8)": np.int8,
    "tensor(uint8)": np.uint8,
    "tensor(bool)": np.bool_,
}


def require_finite(value: np.ndarray, what: str) -> None:
    finite = np.isfinite(value)
    if not finite.all():
        where = tuple(int(i) for i in np.argwhere(~finite)[0])
        raise ValueError(f"{what} holds {value[where]} at index {list(where)}")


class Observer:
    """One kalibro calibrator for one tensor."""

    def __init__(self, tensor: str, method: str, bits: int) -> None:
        self.tensor = tensor
        self.method = method
        self.values = 0
        if method == "hfmg":
            self.calibrator: Any = kalibro.Hfmg(num_bits=bits, with_offset=True)
        else:
            self.calibrator = kalibro.Ifmr(num_bits=bits, with_offset=True)

    def observe(self, batch: np.ndarray, index: int) -> None:
        a = np.ascontiguousarray(batch, dtype=np.float32)
        if self.method == "hfmg":
            counts, _ = self.calibrator.histogram
            fullest = int(counts.max()) if counts.size else 0
            if fullest + a.size > HFMG_BIN_LIMIT:
                raise ValueError(
                    f"tensor {self.tensor!r}: batch {index} could push an HFMG histogram bin past "
                    f"{HFMG_BIN_LIMIT} values (its fullest bin holds {fullest}, the batch {a.size} values); "
                    f"calibrate on fewer or smaller batches"
                )
        try:
            # The calibrator scans for non-finite values itself, before it
            # changes anything; the tensor and batch are named here.
            self.calibrator.observe(a)
        except ValueError:
            require_finite(a, f"calibration batch {index}: tensor {self.tensor!r}")
            raise
        self.values += a.size

    def factors(self) -> Tuple[float, int]:
        return float(self.calibrator.scale), int(self.calibrator.offset)


def session_for(model_bytes: bytes, threads: Optional[int] = None) -> Any:
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3
    if threads:
        options.intra_op_num_threads = threads
    return ort.InferenceSession(model_bytes, options, providers=["CPUExecutionProvider"])


def calibrate(
    session: Any,
    batches: Batches,
    tensors: Sequence[str],
    method: str,
    bits: int,
    progress: Progress,
    timers: Dict[str, float],
) -> Tuple[Dict[str, Observer], int]:
    """First pass: one observer per tensor, fed batch by batch."""
    observers = {name: Observer(name, method, bits) for name in tensors}
    inputs = session.get_inputs()
    count = 0
    for feed in batches.next_pass():
        feed = check_feed(feed, inputs, count)
        t0 = time.perf_counter()
        outputs = session.run(list(tensors), feed)
        t1 = time.perf_counter()
        for name, value in zip(tensors, outputs):
            observers[name].observe(value, count)
        del outputs
        timers["model_run"] += t1 - t0
        timers["observer"] += time.perf_counter() - t1
        count += 1
        progress.step(count)
    return observers, count


def search_shift_bits(
    session: Any,
    batches: Batches,
    searches: Dict[str, Tuple[str, Callable[[np.ndarray], np.ndarray], Any]],
    progress: Progress,
    timers: Dict[str, float],
) -> int:
    """Second pass: each target's output into its shift-bit search.

    searches maps node name -> (output tensor, reshape, ShiftBitSearch)."""
    names = [v[0] for v in searches.values()]
    inputs = session.get_inputs()
    count = 0
    for feed in batches.next_pass():
        feed = check_feed(feed, inputs, count)
        t0 = time.perf_counter()
        outputs = dict(zip(names, session.run(names, feed)))
        t1 = time.perf_counter()
        for tensor, reshape, search in searches.values():
            search.observe(np.ascontiguousarray(reshape(outputs[tensor]), dtype=np.float32))
        del outputs
        timers["model_run"] += t1 - t0
        timers["observer"] += time.perf_counter() - t1
        count += 1
        progress.step(count)
    return count

