"""DMQ balancing of linear layers: per input channel, range moves from the
activation into the weight, before either is quantized."""

from __future__ import annotations

import time
from typing import Any, Dict, List, Optional, Sequence, Tuple

import numpy as np
from onnx import helper, numpy_helper

import kalibro

from . import _calibrate
from ._graph import Target

# Only matrix products are balanced: their input channel is the activation's
# last axis and the weight's reduction axis.
BALANCED_TYPES = ("MatMul", "Gemm")


def groups(targets: Sequence[Target]) -> Dict[str, List[Target]]:
    """Linear targets by input tensor: nodes reading one tensor share factors."""
    out: Dict[str, List[Target]] = {}
    for t in targets:
        if t.op_type in BALANCED_TYPES:
            out.setdefault(t.input, []).append(t)
    return out


def input_major(weight: np.ndarray, t: Target) -> np.ndarray:
    """The weight as (input channels, outputs), input channel c owning row c."""
    if t.channel_axis == 0:  # Gemm with transB: (out, in)
        return np.ascontiguousarray(weight.T)
    return np.ascontiguousarray(weight)


def channel_maxima(
    session: Any,
    batches: _calibrate.Batches,
    tensors: Sequence[str],
    progress: _calibrate.Progress,
    timers: Dict[str, float],
) -> Tuple[Dict[str, np.ndarray], int]:
    """max |x| per last-axis channel of each tensor over all batches."""
    maxima: Dict[str, np.ndarray] = {}
    inputs = session.get_inputs()
    count = 0
    for feed in batches.next_pass():
        feed = _calibrate.check_feed(feed, inputs, count)
        t0 = time.perf_counter()
        outputs = session.run(list(tensors), feed)
        t1 = time.perf_counter()
        for name, value in zip(tensors, outputs):
            _calibrate.require_finite(value, f"calibration batch {count}: tensor {name!r}")
            m = np.abs(value.reshape(-1, value.shape[-1])).max(axis=0).astype(np.float32)
            maxima[name] = m if name not in maxima else np.maximum(maxima[name], m)
        timers["model_run"] += t1 - t0
        timers["observer"] += time.perf_counter() - t1
        count += 1
        progress.step(count)
    return maxima, count


def factors(maximum: np.ndarray, weights: Sequence[np.ndarray], strength: float) -> np.ndarray:
    """The kernel's factors for one input tensor, from its channel maxima and
    the input-major weights of every node that reads it."""
    stacked = np.ascontiguousarray(np.concatenate(weights, axis=1), dtype=np.float32)
    # max over one value per channel is the channel maximum itself
    f = kalibro.dmq_balance(np.ascontiguousarray(maximum.reshape(-1, 1)), stacked, strength)
    if not (np.isfinite(f).all() and (f > 0).all()):
        bad = int(np.flatnonzero(~(np.isfinite(f) & (f > 0)))[0])
        raise ValueError(f"balance factor {bad} would be {f[bad]}")
    return f


def apply(
    graph: Any, tensor: str, members: Sequence[Target], f: np.ndarray, inits: Dict[str, Any]
) -> Tuple[str, Optional[Tuple[int, Any]]]:
    """Divides `tensor` by f for the nodes in members and multiplies their
    weights' input channels by f. Folds the division into a LayerNormalization
    that produces the tensor for them alone; otherwise a Mul by 1/f is due
    before the first member, returned as (index, node) for the caller to
    insert once every group is done (node indices stay valid until then).
    Returns how it was applied, and that Mul or None."""
    for t in members:
        w = numpy_helper.to_array(inits[t.weight]).astype(np.float32)
        scaled = w * (f[None, :] if t.channel_axis == 0 else f[:, None])
        name = f"{t.name}_balanced_weight"
        graph.initializer.append(numpy_helper.from_array(scaled.astype(np.float32), name))
        graph.node[t.index].input[1] = name
        t.weight = name
        inits[name] = graph.initializer[-1]

    readers = [n for n in graph.node if tensor in n.input]
    outputs = {o.name for o in graph.output}
    producer = next((n for n in graph.node if tensor in n.output), None)
    member_nodes = {t.index for t in members}
    only_members = all(any(n is graph.node[i] for i in member_nodes) for n in readers)
    if (
        producer is not None
        and producer.op_type == "LayerNormalization"
        and only_members
        and tensor not in outputs
        and len(producer.input) == 3
        and all(i in inits for i in producer.input[1:])
    ):
        scale = numpy_helper.to_array(inits[producer.input[1]]).astype(np.float32)
        bias = numpy_helper.to_array(inits[producer.input[2]]).astype(np.float32)
        if scale.shape == f.shape and bias.shape == f.shape:
            for k, value in ((1, scale), (2, bias)):
                name = f"{producer.name}_balanced_{'scale' if k == 1 else 'bias'}"
                graph.initializer.append(numpy_helper.from_array((value / f).astype(np.float32), name))
                producer.input[k] = name
            return f"folded into LayerNormalization {producer.name!r}", None
    reciprocal = f"{tensor}_balance_reciprocal"
    balanced = f"{tensor}_balanced"
    graph.initializer.append(numpy_helper.from_array((np.float32(1) / f).astype(np.float32), reciprocal))
    mul = helper.make_node("Mul", [tensor, reciprocal], [balanced], name=f"{tensor}_balance_Mul")
    for i in member_nodes:
        graph.node[i].input[0] = balanced
    return "a Mul by 1 / factor inserted", (min(member_nodes), mul)


def insert(graph: Any, pending: Sequence[Tuple[int, Any]]) -> None:
    """Puts each Mul right before the node at its index (indices of the graph
    before any insertion)."""
    at: Dict[int, List[Any]] = {}
    for index, node in pending:
        at.setdefault(index, []).append(node)
    nodes = list(graph.node)
    ordered: List[Any] = []
    for i, node in enumerate(nodes):
        ordered += at.get(i, []) + [node]
    del graph.node[:]
    graph.node.extend(ordered)


def drop_unused(graph: Any, names: Any) -> None:
    """Removes the initializers among `names` that no node reads any more
    (the weights and LayerNorm parameters replaced by balanced copies)."""
    used = {i for node in graph.node for i in node.input} | {o.name for o in graph.output}
    kept = [i for i in graph.initializer if i.name not in names or i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(kept)
