"""Post-training quantization of ONNX models with kalibro's kernels.

    from kalibro.onnx import quantize
    report = quantize("model.onnx", feeds, "model.int8.onnx", record="record.txt")
    print(report)

``quantize`` runs the fp32 model in ONNX Runtime on the calibration feeds,
with the input tensor of every node to quantize (and the output of every
convolution) exposed as an extra output, and hands each batch of each such tensor to one
kalibro calibrator as it comes:

- ``activations="hfmg"``: :class:`kalibro.Hfmg` keeps one histogram per
  tensor, so memory does not grow with the number of batches. A histogram bin
  counts in 32 bits: a batch that could push a bin past 4294967295 values
  stops the run with ``ValueError`` (the exact zeros after a ReLU fill one
  bin fastest; on ResNet-18 that is some ten thousand images).
- ``activations="ifmr"``: :class:`kalibro.Ifmr` searches clipping ratios on
  every value it has seen, so it keeps every value of every batch (memory
  grows with the number of batches; the report gives ``values_kept``).

Weights are quantized per output channel: ARQ (symmetric min/max codes) or
NUQ (``2 ** weight_bits`` non-uniform levels found by weighted k-means, codes
in an int8 container), optionally after N-out-of-M masks (``n_out_of_m=(2,
4)``: in every group of 4 input channels the 2 largest magnitudes stay).

The output is a QDQ model in ONNX Runtime's conventions, which it executes
with its int8 kernels (QLinearConv, QGemm, the int8 MatMul kernels):

- every calibrated tensor goes through QuantizeLinear/DequantizeLinear with
  kalibro's scale and zero point ``offset + 128`` in uint8 (kalibro's signed
  codes shifted by 128: the same quantization in the type ONNX Runtime's x86
  kernels prefer);
- weights are int8 per-channel DequantizeLinear (zero point = kalibro's
  weight offset, 0 for symmetric codes), biases int32 with scale = input
  scale x weight scale and zero point 0;
- a convolution's output is quantized where the next node reads it (after
  a ReLU that follows it, which ONNX Runtime then folds away), so that it runs
  as QLinearConv; MatMul and Gemm outputs, and graph outputs, stay float (they
  run as MatMulIntegerToFloat / QGemm on int8 inputs, and their accumulators,
  often followed by a bias Add, are not rounded to 8 bits per tensor).

Note: QuantizeLinear rounds halves to even, kalibro's kernels away from zero;
values exactly halfway between two codes may land one code apart.

Every layer's factors also go to the record file (``record=PATH``) through
kalibro's record writers, under the node's name: ``scale_d``/``offset_d`` (the
node's input), ``scale_w``/``offset_w``, ``cluster`` for NUQ, and
``shift_bit`` for Conv and Gemm nodes, from :class:`kalibro.ShiftBitSearch`
over a second pass of the calibration feeds (per channel, with scale =
activation scale x weight scale, on the fp32 model's outputs of the node).

The calibration set is read twice (ranges, then shift bits). Pass a
re-iterable (a list, or an object whose ``__iter__`` returns a fresh
iterator, e.g. one that loads images lazily) or an ONNX Runtime
``CalibrationDataReader`` with ``rewind()``; a one-shot iterator is accepted,
and its feeds are then kept in memory for the second pass (the report says
so).

Files appear complete or not at all: both are written beside their target
and renamed into place at the end; on any error nothing is written. An
existing record file is updated (its other layers are kept) and must be one
the record parser reads.

Command line: ``python3 -m kalibro.onnx quantize MODEL.onnx OUT.onnx
--images DIR|--npz FILE [...]`` (``--help`` for the options).
"""

from __future__ import annotations

import os
import secrets
import shutil
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

import kalibro

from ._report import QuantizationReport

__all__ = ["quantize", "QuantizationReport", "SUPPORTED_OP_TYPES"]

SUPPORTED_OP_TYPES = ("Conv", "Gemm", "MatMul")


def _import_onnx() -> Tuple[Any, Any]:
    try:
        import onnx
        import onnxruntime
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(
            f"kalibro.onnx needs the 'onnx' and 'onnxruntime' packages ({error}); "
            "install them with: pip install 'kalibro[onnx]'"
        ) from error
    return onnx, onnxruntime


def _check_parameters(
    weights: str,
    weight_bits: int,
    activations: str,
    activation_bits: int,
    n_out_of_m: Optional[Sequence[int]],
    op_types: Sequence[str],
    skip: Sequence[str],
    balance: Optional[str],
    migration_strength: float,
    threads: Optional[int],
) -> Tuple[Optional[Tuple[int, int]], Tuple[str, ...]]:
    if weights not in ("arq", "nuq", None):
        raise ValueError(f"weights must be 'arq', 'nuq' or None, not {weights!r}")
    if activations not in ("hfmg", "ifmr", None):
        raise ValueError(f"activations must be 'hfmg', 'ifmr' or None, not {activations!r}")
    if weights is None and activations is not None:
        raise ValueError("weights=None (float weights) needs activations=None: activations alone are not quantized")
    if balance not in (None, "dmq"):
        raise ValueError(f"balance must be None or 'dmq', not {balance!r}")
    if weights is None and balance is None:
        raise ValueError("weights=None and activations=None without balance='dmq' leave nothing to do")
    try:
        strength = float(migration_strength)
    except (TypeError, ValueError):
        raise ValueError(f"migration_strength must be a number in [0.2, 0.8], not {migration_strength!r}") from None
    if not 0.2 <= strength <= 0.8:
        raise ValueError(f"migration_strength must be a number in [0.2, 0.8], not {migration_strength!r}")
    if isinstance(weight_bits, bool) or not isinstance(weight_bits, (int, np.integer)) or not 2 <= weight_bits <= 8:
        raise ValueError(f"weight_bits must be an integer in [2, 8] (codes in an int8 container), not {weight_bits!r}")
    if isinstance(activation_bits, bool) or activation_bits != 8:
        raise ValueError(f"activation_bits must be 8 (the QDQ model carries 8-bit activations), not {activation_bits!r}")
    pair = None
    if n_out_of_m is not None:
        try:
            n, m = (int(v) for v in n_out_of_m)
        except (TypeError, ValueError):
            raise ValueError(f"n_out_of_m must be a pair (n, m) such as (2, 4), not {n_out_of_m!r}") from None
        if not 1 <= n <= m:
            raise ValueError(f"n_out_of_m must satisfy 1 <= n <= m, not {n_out_of_m!r}")
        pair = (n, m)
    if isinstance(op_types, str):
        op_types = (op_types,)
    types = tuple(op_types)
    unknown = [t for t in types if t not in SUPPORTED_OP_TYPES]
    if unknown or not types:
        raise ValueError(
            f"op_types must name some of {', '.join(SUPPORTED_OP_TYPES)}, not {list(op_types)!r}"
        )
    if isinstance(skip, str):
        raise TypeError("skip must be a list of node names, not a string")
    if threads is not None and (isinstance(threads, bool) or not isinstance(threads, (int, np.integer)) or threads < 1):
        raise ValueError(f"threads must be a positive integer or None, not {threads!r}")
    return pair, types


def _check_path(path: Union[str, os.PathLike], what: str) -> str:
    text = os.fspath(path)
    if not isinstance(text, str):
        text = os.fsdecode(text)
    parent = os.path.dirname(os.path.abspath(text))
    if not os.path.isdir(parent):
        raise ValueError(f"{what} {text!r}: folder {parent!r} does not exist")
    if os.path.isdir(text):
        raise ValueError(f"{what} {text!r} is a folder")
    if not os.access(parent, os.W_OK):
        raise ValueError(f"{what} {text!r}: folder {parent!r} is not writable")
    return text


def _load(model: Any) -> Tuple[Any, str]:
    onnx, _ = _import_onnx()
    if isinstance(model, onnx.ModelProto):
        copy = onnx.ModelProto()
        copy.CopyFrom(model)
        return copy, "<ModelProto>"
    path = os.fspath(model)
    if not os.path.isfile(path):
        raise ValueError(f"model {path!r} does not exist")
    try:
        loaded = onnx.load(path)
    except Exception as error:  # protobuf's DecodeError and friends
        raise ValueError(f"model {path!r} is not an ONNX model: {error}") from None
    if not loaded.HasField("graph") or len(loaded.graph.node) == 0:
        raise ValueError(f"model {path!r} is not an ONNX model: it holds no graph nodes")
    return loaded, path


def _opset(model: Any) -> int:
    return next((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), 0)


def _at_least_opset_13(model: Any, name: str, notes: List[str]) -> Any:
    """Per-channel DequantizeLinear needs opset 13: older models are converted
    (operators whose form changed at 13, such as Squeeze, are rewritten)."""
    import onnx.version_converter

    old = _opset(model)
    if old >= 13:
        return model
    try:
        converted = onnx.version_converter.convert_version(model, 13)
    except Exception as error:
        raise ValueError(f"model {name!r} has opset {old}; converting it to opset 13 failed: {error}") from None
    notes.append(f"the model was converted from opset {old} to opset 13")
    return converted


def _round_away(x: np.ndarray) -> np.ndarray:
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def _quantize_weight(
    w: np.ndarray, axis: int, method: str, bits: int, pair: Optional[Tuple[int, int]]
) -> Tuple[np.ndarray, np.ndarray, np.ndarray, Optional[np.ndarray]]:
    """Codes (int8, w's shape), scale (float32 (C,)), offset (int32 (C,)) and
    NUQ levels, for output channel axis `axis` of w."""
    # The kernels take the output channel first, each channel one contiguous block.
    cw = np.ascontiguousarray(np.moveaxis(w, axis, 0), dtype=np.float32)
    if pair is not None:
        mask = kalibro.n_out_of_m_mask(cw, pair[0], pair[1], axis=1)
        cw = cw * mask
    clusters = None
    if method == "arq":
        _, scale, offset = kalibro.arq(cw, bits, channel_wise=True, with_offset=False)
        codes = kalibro.arq_codes(cw, scale, offset, bits)
    else:
        q, scale, offset, clusters = kalibro.nuq(cw.astype(np.float64), 2**bits, channel_wise=True)
        codes = kalibro.nuq_codes(q, scale, offset)
    codes = np.ascontiguousarray(np.moveaxis(codes.astype(np.int8), 0, axis))
    return codes, scale, offset, clusters


def quantize(
    model: Any,
    calibration: Any,
    output: Union[str, os.PathLike],
    *,
    weights: str = "arq",
    weight_bits: int = 8,
    activations: str = "hfmg",
    activation_bits: int = 8,
    n_out_of_m: Optional[Sequence[int]] = None,
    op_types: Sequence[str] = SUPPORTED_OP_TYPES,
    skip: Sequence[str] = (),
    balance: Optional[str] = None,
    migration_strength: float = 0.5,
    record: Optional[Union[str, os.PathLike]] = None,
    shift_bits: bool = True,
    threads: Optional[int] = None,
    progress: bool = True,
) -> QuantizationReport:
    """Quantize an fp32 ONNX model into a QDQ int8 model.

    Parameters
    ----------
    model : str, os.PathLike or onnx.ModelProto
        The fp32 model (not modified).
    calibration : iterable of dict[str, numpy.ndarray], or a data reader
        The calibration feeds, one dict per batch keyed by the model's input
        names (as ONNX Runtime's data readers give them). Read twice; see the
        module docstring for one-shot iterators.
    output : str or os.PathLike
        Where the QDQ model is written (its folder must exist).
    weights : 'arq', 'nuq' or None
        ARQ: uniform symmetric codes per output channel. NUQ: 2**weight_bits
        non-uniform levels (16 at 4 bits). None keeps the weights float
        (with activations=None and balance='dmq': the balanced fp32 model).
    weight_bits : int in [2, 8]
        Width of the weight codes (stored as int8).
    activations : 'hfmg', 'ifmr' or None
        The activation calibrator, one scale and offset per tensor. None:
        weight-only quantization (activations and biases stay float).
    activation_bits : 8
        Width of the activation codes.
    n_out_of_m : (n, m) or None
        N-out-of-M sparsity masks over the input channels before quantizing.
    op_types : sequence of 'Conv', 'Gemm', 'MatMul'
        Node types to quantize; only nodes whose weight is a constant float
        initializer are (the rest are listed in the report, with the reason).
    skip : sequence of str
        Node names to leave in float.
    balance : None or 'dmq'
        DMQ balancing of MatMul and Gemm nodes before quantizing: per input
        channel c, factor f[c] = max|x_c|^a / max|w_c|^(1-a) from a pass over
        the calibration feeds (a = migration_strength); the activation is
        divided by f (folded into the LayerNormalization that produces it for
        these nodes alone, else a Mul by float32(1 / f) before them) and the
        weight's input channel c multiplied by f. Nodes that read one tensor
        share its factors. A layer whose factors the kernel refuses (zero,
        negative, non-finite, outside [FLT_EPSILON, 1/FLT_EPSILON]) stays
        unbalanced, with a note in the report.
    migration_strength : float in [0.2, 0.8]
        DMQ's a.
    record : str, os.PathLike or None
        Record file to write every layer's factors to (created, or updated).
    shift_bits : bool
        Search the shift bits of Conv and Gemm nodes in a second pass over
        the calibration feeds (False: no second pass, no shift_bit lines).
    threads : int or None
        Intra-op threads of the ONNX Runtime sessions that run the fp32 model
        (None: ONNX Runtime's default, one per core).
    progress : bool
        Batches done and elapsed time on standard error while calibrating.

    Returns
    -------
    QuantizationReport
        What was quantized and skipped, every factor, the times and notes.

    Raises
    ------
    ValueError
        A bad parameter, a file that is not ONNX, no node to quantize, an
        empty calibration set, feeds that do not match the model, non-finite
        activations, a missing output folder, an existing record file the
        parser rejects. Nothing is written then.
    TypeError
        Calibration feeds that are not dicts of arrays.
    """
    from . import _calibrate, _graph

    onnx, _ = _import_onnx()
    pair, types = _check_parameters(
        weights, weight_bits, activations, activation_bits, n_out_of_m, op_types, skip, balance, migration_strength,
        threads,
    )
    out_path = _check_path(output, "output")
    record_path = _check_path(record, "record file") if record is not None else None
    if record_path is not None and os.path.exists(record_path):
        try:
            kalibro.read_records(record_path)
        except kalibro.KalibroError as error:
            detail = f": {error.message}" if error.message else ""
            raise ValueError(
                f"record file {record_path!r}: the record parser rejects it ({error.status}){detail}"
            ) from None
    fp32, model_name = _load(model)

    report = QuantizationReport(
        model=model_name,
        output=out_path,
        record=record_path,
        weights=weights,
        weight_bits=int(weight_bits),
        activations=activations,
        activation_bits=int(activation_bits),
        n_out_of_m=pair,
        balance=balance,
        migration_strength=float(migration_strength),
    )
    fp32 = _at_least_opset_13(fp32, model_name, report.notes)
    names_before = [n.name for n in fp32.graph.node]
    _graph.name_nodes(fp32.graph)
    renamed = [(a, b.name) for a, b in zip(names_before, fp32.graph.node) if a and a != b.name]
    if renamed:
        report.notes.append(
            "renamed nodes whose names a record file cannot carry: "
            + ", ".join(f"{a!r} -> {b!r}" for a, b in renamed[:5])
            + (" ..." if len(renamed) > 5 else "")
        )
    targets, skipped = _graph.find_targets(fp32.graph, types, tuple(skip))
    report.skipped_nodes = skipped
    if not targets:
        why = "; ".join(f"{n}: {r}" for n, r in skipped[:5])
        raise ValueError(
            f"model {model_name!r} has no node to quantize (types {', '.join(types)})" + (f" ({why})" if why else "")
        )
    searched = [t for t in targets if t.op_type in ("Conv", "Gemm")] if activations and shift_bits else []
    passes = (1 if balance else 0) + (1 if activations else 0) + (1 if searched else 0)
    batches = _calibrate.Batches(calibration, keep=passes > 1) if passes else None
    timers = {"model_run": 0.0, "observer": 0.0}
    t_cal = time.perf_counter()
    count = None

    if balance:
        t_bal = time.perf_counter()
        count = _balance_model(fp32, targets, batches, report, float(migration_strength), progress, timers, threads)
        targets, _ = _graph.find_targets(fp32.graph, types, tuple(skip))
        searched = [t for t in targets if t.op_type in ("Conv", "Gemm")] if searched else []
        report.balance_seconds = time.perf_counter() - t_bal

    session = None
    if activations:
        tensors = _graph.calibration_tensors(targets)
        session = _session(fp32, tensors, model_name, threads)
        shown = _calibrate.Progress(progress, batches.length, f"calibrating {len(tensors)} tensors")
        observers, first = _calibrate.calibrate(
            session, batches, tensors, activations, int(activation_bits), shown, timers
        )
        _check_count(count, first)
        count = first
        shown.finish(count, "calibrated")
        t0 = time.perf_counter()
        for name, observer in observers.items():
            try:
                report.activation_factors[name] = observer.factors()
            except kalibro.KalibroError as error:
                raise ValueError(f"tensor {name!r}: no activation factors: {error}") from None
        if activations == "ifmr":
            report.values_kept = sum(o.values for o in observers.values())
            report.notes.append(
                f"IFMR keeps every value it observes: {report.values_kept} values "
                f"({report.values_kept * 4 / 2**20:.1f} MiB as float32) over {len(observers)} tensors"
            )
        del observers
        timers["observer"] += time.perf_counter() - t0
        session = None
    report.batches = count or 0
    report.calibration_seconds = time.perf_counter() - t_cal
    report.model_run_seconds = timers["model_run"]
    report.observer_seconds = timers["observer"]

    quantized: Dict[str, _graph.QuantizedWeight] = {}
    if weights:
        t_w = time.perf_counter()
        quantized = _quantize_weights(fp32, targets, report, weights, int(weight_bits), pair)
        report.weight_seconds = time.perf_counter() - t_w

    # Shift bits: one more pass, now that every scale is known.
    if searched:
        t_shift = time.perf_counter()
        searches = {}
        for t in searched:
            scale = report.weight_factors[t.name][0]
            product = (np.float32(report.activation_factors[t.input][0]) * scale).astype(np.float32)
            layout, reshape = _shift_layout(t.op_type)
            searches[t.name] = (t.output, reshape, kalibro.ShiftBitSearch(product, layout=layout))
        shift_timers = {"model_run": 0.0, "observer": 0.0}
        # A session of its own: exposing the node outputs in the first pass
        # would keep ONNX Runtime from fusing them there.
        session = _session(fp32, [t.output for t in searched], model_name, threads)
        shown = _calibrate.Progress(progress, count, "shift bits")
        last = _calibrate.search_shift_bits(session, batches, searches, shown, shift_timers)
        _check_count(count, last)
        for name, (_, _, search) in searches.items():
            report.shift_bits[name] = search.shift_bits
        shown.finish(count, "shift bits")
        report.shift_bit_seconds = time.perf_counter() - t_shift
    if batches is not None and batches.kept_feeds:
        report.notes.append(
            f"the calibration set is a one-shot iterator: its {count} feeds were kept in memory for the later passes"
        )
    del session

    if weights:
        _graph.rewrite(fp32, targets, report.activation_factors, quantized)
        report.quantized_nodes = [t.name for t in targets]
    _write_outputs(fp32, out_path, record_path, report, targets)
    return report


def _check_count(expected: Optional[int], got: int) -> None:
    if got == 0:
        raise ValueError("the calibration set is empty")
    if expected is not None and got != expected:
        raise ValueError(
            f"the calibration set gave {expected} batches in one pass and {got} in the next; "
            "pass a list or a re-iterable that yields the same feeds each time"
        )


def _session(model: Any, exposed_names: Sequence[str], model_name: str, threads: Optional[int]) -> Any:
    from . import _calibrate, _graph

    data = _graph.serialize_with_outputs(model, exposed_names)
    try:
        return _calibrate.session_for(data, threads)
    except Exception as error:
        raise ValueError(f"ONNX Runtime cannot run model {model_name!r}: {error}") from None


def _balance_model(
    model: Any,
    targets: Sequence[Any],
    batches: Any,
    report: QuantizationReport,
    strength: float,
    progress: bool,
    timers: Dict[str, float],
    threads: Optional[int],
) -> Optional[int]:
    """DMQ: one pass for the channel maxima of every linear layer's input, then
    the factors, applied to the fp32 graph. Returns the batches read (None
    when no layer can be balanced: no pass is made)."""
    import onnx

    from . import _balance, _calibrate

    groups = _balance.groups(targets)
    for t in targets:
        if t.input not in groups:
            report.notes.append(f"{t.name}: not balanced: DMQ balances MatMul and Gemm nodes only")
    if not groups:
        return None
    session = _session(model, list(groups), report.model, threads)
    shown = _calibrate.Progress(progress, batches.length, "balance")
    maxima, count = _balance.channel_maxima(session, batches, list(groups), shown, timers)
    del session
    _check_count(None, count)
    shown.finish(count, "balance")
    t0 = time.perf_counter()
    inits = {i.name: i for i in model.graph.initializer}
    before = set(inits)
    pending = []
    for tensor, members in groups.items():
        names = ", ".join(t.name for t in members)
        weights = [
            _balance.input_major(onnx.numpy_helper.to_array(inits[t.weight]).astype(np.float32), t) for t in members
        ]
        try:
            f = _balance.factors(maxima[tensor], weights, strength)
        except (kalibro.KalibroError, ValueError) as error:
            reason = getattr(error, "message", "") or str(error)
            report.notes.append(f"{names}: not balanced: {reason}")
            continue
        how, mul = _balance.apply(model.graph, tensor, members, f, inits)
        if mul is not None:
            pending.append(mul)
        for t in members:
            report.balance_factors[t.name] = f
            report.balanced[t.name] = how
    _balance.insert(model.graph, pending)
    _balance.drop_unused(model.graph, before)
    timers["observer"] += time.perf_counter() - t0
    return count


def _quantize_weights(
    model: Any,
    targets: Sequence[Any],
    report: QuantizationReport,
    method: str,
    bits: int,
    pair: Optional[Tuple[int, int]],
) -> Dict[str, Any]:
    import onnx

    from . import _graph

    inits = {i.name: i for i in model.graph.initializer}
    quantized: Dict[str, _graph.QuantizedWeight] = {}
    for t in targets:
        w = onnx.numpy_helper.to_array(inits[t.weight]).astype(np.float32)
        if not np.isfinite(w).all():
            raise ValueError(f"node {t.name!r}: weight {t.weight!r} holds non-finite values")
        codes, scale, offset, clusters = _quantize_weight(w, t.channel_axis, method, bits, pair)
        bias_codes = bias_scale = None
        if t.bias is not None and t.input in report.activation_factors:
            in_scale = np.float32(report.activation_factors[t.input][0])
            b = onnx.numpy_helper.to_array(inits[t.bias]).astype(np.float64)
            bias_scale = (in_scale * scale).astype(np.float32)
            raw = _round_away(b / bias_scale.astype(np.float64))
            info = np.iinfo(np.int32)
            bias_codes = np.clip(raw, info.min, info.max).astype(np.int32)
        quantized[t.name] = _graph.QuantizedWeight(
            codes, scale.astype(np.float32), offset.astype(np.int8), bias_codes, bias_scale
        )
        report.weight_factors[t.name] = (scale, offset)
        if clusters is not None:
            report.clusters[t.name] = clusters
    return quantized


def _shift_layout(op_type: str) -> Tuple[str, Any]:
    if op_type == "Gemm":
        return "NHWC", lambda y: y.reshape(y.shape[0], -1) if y.ndim != 2 else y

    def conv(y: np.ndarray) -> np.ndarray:
        if y.ndim == 3:
            return y[..., None]
        if y.ndim == 5:
            return y.reshape(y.shape[0], y.shape[1], y.shape[2], -1)
        return y

    return "NCHW", conv


def _temporary(path: str) -> str:
    """A new empty file beside `path`, with the permissions a new file gets."""
    folder, base = os.path.split(os.path.abspath(path))
    for _ in range(100):
        tmp = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")
        try:
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except FileExistsError:
            continue
        os.close(fd)
        return tmp
    raise FileExistsError(f"no temporary file name free beside {path!r}")


def _write_outputs(model: Any, out_path: str, record_path: Optional[str], report: QuantizationReport, targets: Sequence[Any]) -> None:
    import onnx

    tmp_model = _temporary(out_path)
    tmp_record = None
    try:
        onnx.save(model, tmp_model)
        if record_path is not None:
            tmp_record = _temporary(record_path)
            if os.path.exists(record_path):
                shutil.copyfile(record_path, tmp_record)
                shutil.copymode(record_path, tmp_record)
            _write_record(tmp_record, report, targets)
        os.replace(tmp_model, out_path)
        tmp_model = None
        if tmp_record is not None:
            os.replace(tmp_record, record_path)
            tmp_record = None
    finally:
        for leftover in (tmp_model, tmp_record):
            if leftover is not None and os.path.exists(leftover):
                os.unlink(leftover)


def _write_record(path: str, report: QuantizationReport, targets: Sequence[Any]) -> None:
    for t in targets:
        if t.input in report.activation_factors:
            scale_d, offset_d = report.activation_factors[t.input]
            kalibro.write_activation_factors(path, t.name, scale_d, offset_d)
        if t.name in report.weight_factors:
            scale, offset = report.weight_factors[t.name]
            if t.name in report.clusters:
                kalibro.write_nuq_record(path, t.name, scale, offset, report.clusters[t.name].astype(np.int32))
            else:
                kalibro.write_weight_factors(path, t.name, scale, offset)
        if t.name in report.balance_factors:
            kalibro.write_balance_factors(path, t.name, report.balance_factors[t.name])
        if t.name in report.shift_bits:
            kalibro.write_shift_bits(path, t.name, report.shift_bits[t.name].astype(np.int32))
