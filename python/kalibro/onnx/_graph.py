"""What to quantize in an ONNX graph, and the QDQ rewrite of it."""

from __future__ import annotations

import dataclasses
import re
from typing import Dict, List, Optional, Sequence, Tuple

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# A record key is written between double quotes without escapes.
_BAD_KEY = re.compile(r'[\s"\\]')

# Consumers whose output carries the node's output range on to the next
# quantized node: quantizing after them lets the runtime fold them into the
# integer kernel (a ReLU clamps exactly at the zero point of its range).
_FUSABLE_ACTIVATIONS = ("Relu",)


@dataclasses.dataclass
class Target:
    """One node to quantize: its weight initializer and the tensors around it."""

    index: int  # position in graph.node
    op_type: str
    name: str  # the node's name in the output model and the record key
    weight: str  # initializer name
    bias: Optional[str]  # initializer name or None
    input: str  # activation tensor fed to the node
    output: str  # the node's own output (shift bits are searched on it)
    # Output-side tensor of a Conv that gets a QuantizeLinear so that the
    # runtime sees DQ -> Conv -> Q; None for MatMul, Gemm and graph outputs.
    after: Optional[str]
    # Weight layout: the output channel axis of the stored initializer.
    channel_axis: int


def _initializers(graph: onnx.GraphProto) -> Dict[str, onnx.TensorProto]:
    return {t.name: t for t in graph.initializer}


def _constants(graph: onnx.GraphProto) -> Dict[str, onnx.TensorProto]:
    """Constant nodes' values by output name (exporters emit some weights so)."""
    out = {}
    for node in graph.node:
        if node.op_type == "Constant" and len(node.output) == 1:
            for attr in node.attribute:
                if attr.name == "value" and attr.type == onnx.AttributeProto.TENSOR:
                    out[node.output[0]] = attr.t
    return out


def _attr(node: onnx.NodeProto, name: str, default):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def name_nodes(graph: onnx.GraphProto) -> None:
    """Gives every node a unique name the record file can carry as its key.

    Unnamed nodes become "<op_type>_<index>"; a name holding white space, a
    double quote or a backslash has those replaced by "_"."""
    seen = set()
    for index, node in enumerate(graph.node):
        name = node.name or f"{node.op_type}_{index}"
        name = _BAD_KEY.sub("_", name)
        base, k = name, 1
        while name in seen:
            name = f"{base}_{k}"
            k += 1
        seen.add(name)
        node.name = name


def find_targets(
    graph: onnx.GraphProto, op_types: Sequence[str], skip: Sequence[str] = ()
) -> Tuple[List[Target], List[Tuple[str, str]]]:
    """Nodes of the given types with a constant float weight; the rest of those
    types are returned as (name, reason)."""
    inits = _initializers(graph)
    consts = _constants(graph)
    graph_outputs = {o.name for o in graph.output}
    consumers: Dict[str, List[onnx.NodeProto]] = {}
    for node in graph.node:
        for name in node.input:
            consumers.setdefault(name, []).append(node)

    targets: List[Target] = []
    skipped: List[Tuple[str, str]] = []
    for index, node in enumerate(graph.node):
        if node.op_type not in op_types:
            continue
        if node.name in skip:
            skipped.append((node.name, "skipped by request"))
            continue
        reason = None
        weight_name = node.input[1] if len(node.input) > 1 else ""
        weight = inits.get(weight_name)
        if weight is None and weight_name in consts:
            reason = "its weight is a Constant node, not an initializer"
        elif weight is None:
            reason = "its weight is not a constant"
        elif weight.data_type != TensorProto.FLOAT:
            reason = f"its weight is {TensorProto.DataType.Name(weight.data_type)}, not FLOAT"
        bias = None
        axis = 0
        if reason is None:
            dims = list(weight.dims)
            if node.op_type == "Conv":
                if len(dims) < 3:
                    reason = f"its weight has {len(dims)} dimensions"
                if len(node.input) > 2 and node.input[2]:
                    bias = node.input[2]
            elif node.op_type == "Gemm":
                if len(dims) != 2:
                    reason = f"its weight has {len(dims)} dimensions"
                elif _attr(node, "transA", 0) != 0:
                    reason = "transA=1 is not supported"
                elif float(_attr(node, "alpha", 1.0)) != 1.0 or float(_attr(node, "beta", 1.0)) != 1.0:
                    reason = "alpha or beta other than 1 is not supported"
                axis = 0 if _attr(node, "transB", 0) else 1
                if len(node.input) > 2 and node.input[2]:
                    bias = node.input[2]
            elif node.op_type == "MatMul":
                if len(dims) != 2:
                    reason = f"its weight has {len(dims)} dimensions (only a 2-D constant weight is quantized)"
                axis = 1
            else:
                reason = f"{node.op_type} is not a quantizable operator (Conv, Gemm, MatMul)"
        if reason is None and bias is not None:
            b = inits.get(bias)
            if b is None or b.data_type != TensorProto.FLOAT or len(b.dims) != 1:
                reason = "its bias is not a constant 1-D float tensor"
        if reason is None and node.input[0] in inits:
            reason = "its input is a constant"
        if reason is not None:
            skipped.append((node.name, reason))
            continue
        out = node.output[0]
        after: Optional[str] = None
        users = consumers.get(out, [])
        # Only a convolution needs its output quantized to run as an integer
        # kernel (QLinearConv); MatMul and Gemm run on int8 inputs with a float
        # output (MatMulIntegerToFloat, QGemm), which spares a per-tensor
        # rounding of their accumulators (a bias Add often follows).
        if node.op_type == "Conv" and out not in graph_outputs:
            after = out
            if len(users) == 1 and users[0].op_type in _FUSABLE_ACTIVATIONS:
                act_out = users[0].output[0]
                after = None if act_out in graph_outputs else act_out
        targets.append(
            Target(index, node.op_type, node.name, weight_name, bias, node.input[0], out, after, axis)
        )
    return targets, skipped


def calibration_tensors(targets: Sequence[Target]) -> List[str]:
    """Every tensor that gets activation factors, in first-use order."""
    names: List[str] = []
    for t in targets:
        for name in (t.input, t.after):
            if name is not None and name not in names:
                names.append(name)
    return names


def serialize_with_outputs(model: onnx.ModelProto, names: Sequence[str]) -> bytes:
    """The model's bytes with the named tensors as extra graph outputs; the
    model itself is left as it was (no copy of a large model is made)."""
    graph = model.graph
    have = {o.name for o in graph.output}
    before = len(graph.output)
    for name in names:
        if name not in have:
            graph.output.append(helper.make_empty_tensor_value_info(name))
            have.add(name)
    try:
        return model.SerializeToString()
    finally:
        del graph.output[before:]


@dataclasses.dataclass
class QuantizedWeight:
    codes: np.ndarray  # int8, the initializer's shape
    scale: np.ndarray  # float32 (C,)
    zero_point: np.ndarray  # int8 (C,)
    bias_codes: Optional[np.ndarray]  # int32 (C,)
    bias_scale: Optional[np.ndarray]  # float32 (C,)


def rewrite(
    model: onnx.ModelProto,
    targets: Sequence[Target],
    activations: Dict[str, Tuple[float, int]],
    weights: Dict[str, QuantizedWeight],
) -> None:
    """Turns the model (in place) into its QDQ form: QuantizeLinear and
    DequantizeLinear on every calibrated tensor (uint8, zero point = offset +
    128), int8 per-channel weights and int32 biases behind DequantizeLinear.
    The targets must have been found on this model."""
    graph = model.graph
    nodes = list(graph.node)
    before: Dict[int, List[onnx.NodeProto]] = {}
    after: Dict[int, List[onnx.NodeProto]] = {}
    front: List[onnx.NodeProto] = []
    new_inits: List[onnx.TensorProto] = []
    replaced = set()

    def constant(array: np.ndarray, name: str) -> str:
        new_inits.append(numpy_helper.from_array(array, name))
        return name

    def dequantize(prefix: str, q: np.ndarray, s: np.ndarray, z: np.ndarray, axis: int) -> Tuple[str, onnx.NodeProto]:
        out = f"{prefix}_dequantized"
        node = helper.make_node(
            "DequantizeLinear",
            [constant(q, f"{prefix}_quantized"), constant(s, f"{prefix}_scale"), constant(z, f"{prefix}_zero_point")],
            [out],
            name=f"{prefix}_DequantizeLinear",
            axis=axis,
        )
        return out, node

    # Weights and biases: named after the node, so a tensor shared by two
    # nodes with different input scales gets one copy per node.
    for t in targets:
        q = weights[t.name]
        node = nodes[t.index]
        w_out, w_dq = dequantize(f"{t.name}_weight", q.codes, q.scale, q.zero_point, t.channel_axis)
        node.input[1] = w_out
        before.setdefault(t.index, []).append(w_dq)
        replaced.add(t.weight)
        if t.bias is not None and q.bias_codes is not None:
            b_out, b_dq = dequantize(
                f"{t.name}_bias", q.bias_codes, q.bias_scale, np.zeros(q.bias_codes.shape, np.int32), 0
            )
            node.input[2] = b_out
            before[t.index].append(b_dq)
            replaced.add(t.bias)

    producers = {o: i for i, node in enumerate(nodes) for o in node.output}
    # A calibrated tensor that is also a graph output stays one, in float:
    # only the nodes that read it read the quantized copy.
    for name, (scale, offset) in activations.items():
        s_name = constant(np.array(scale, np.float32), f"{name}_scale")
        z_name = constant(np.array(offset + 128, np.uint8), f"{name}_zero_point")
        q_out, dq_out = f"{name}_QuantizeLinear_Output", f"{name}_DequantizeLinear_Output"
        for node in nodes:
            for i, inp in enumerate(node.input):
                if inp == name:
                    node.input[i] = dq_out
        qdq = [
            helper.make_node("QuantizeLinear", [name, s_name, z_name], [q_out], name=f"{name}_QuantizeLinear"),
            helper.make_node("DequantizeLinear", [q_out, s_name, z_name], [dq_out], name=f"{name}_DequantizeLinear"),
        ]
        if name in producers:
            after.setdefault(producers[name], []).extend(qdq)
        else:
            front.extend(qdq)

    ordered = list(front)
    for i, node in enumerate(nodes):
        ordered += before.get(i, []) + [node] + after.get(i, [])
    del graph.node[:]
    graph.node.extend(ordered)

    still_used = {n for node in graph.node for n in node.input}
    kept = [i for i in graph.initializer if i.name not in replaced or i.name in still_used]
    del graph.initializer[:]
    graph.initializer.extend(kept + new_inits)
    _ensure_opset(model, 13)


def _ensure_opset(model: onnx.ModelProto, minimum: int) -> None:
    """Per-channel DequantizeLinear needs opset 13 of the default domain."""
    for opset in model.opset_import:
        if opset.domain in ("", "ai.onnx"):
            if opset.version < minimum:
                opset.version = minimum
            return
    model.opset_import.append(helper.make_opsetid("", minimum))
