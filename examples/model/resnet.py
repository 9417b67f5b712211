"""A pretrained ResNet from the Hugging Face hub as an fp32 ONNX model, without torch.

The weights (``model.safetensors``) and the pretrained configuration
(``config.json``) are downloaded by name with ``huggingface_hub``; the graph is
built with ``onnx.helper``. BatchNorm is folded into the convolution before it
in float32, as an exporter's constant folding does: w * (gamma / sqrt(var +
eps)) per output channel, bias beta - mean * gamma / sqrt(var + eps).

Both block types are handled: BasicBlock (resnet18/34) and Bottleneck
(resnet50/101/152, stride on the 3x3 convolution), found from the weight names.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import re
from typing import Dict, List, Tuple

import numpy as np

DEFAULT_MODEL = "timm/resnet18.a1_in1k"
OPSET = 17
BN_EPS = 1e-5


@dataclasses.dataclass(frozen=True)
class Preprocessing:
    """The model's pretrained evaluation transform: shorter side resized to
    floor(size / crop_pct) with `interpolation`, centre crop of size x size,
    then (x / 255 - mean) / std per channel."""

    size: int
    interpolation: str
    crop_pct: float
    mean: Tuple[float, float, float]
    std: Tuple[float, float, float]

    @property
    def resize_to(self) -> int:
        return int(math.floor(self.size / self.crop_pct))


def download(repo_id: str = DEFAULT_MODEL) -> Tuple[str, str]:
    """Paths of the model's config.json and model.safetensors (from the local
    cache when they are there)."""
    from huggingface_hub import hf_hub_download

    config = hf_hub_download(repo_id, "config.json")
    weights = hf_hub_download(repo_id, "model.safetensors")
    return config, weights


def read_preprocessing(config_path: str) -> Preprocessing:
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    cfg = config.get("pretrained_cfg", config)
    channels, height, width = cfg["input_size"]
    if channels != 3 or height != width:
        raise ValueError(f"{config_path}: input_size {cfg['input_size']} is not a square RGB input")
    return Preprocessing(
        size=int(height),
        interpolation=str(cfg.get("interpolation", "bicubic")),
        crop_pct=float(cfg.get("crop_pct", 0.875)),
        mean=tuple(float(v) for v in cfg["mean"]),
        std=tuple(float(v) for v in cfg["std"]),
    )


class _Builder:
    def __init__(self, weights: Dict[str, np.ndarray]) -> None:
        from onnx import helper, numpy_helper

        self.helper = helper
        self.numpy_helper = numpy_helper
        self.weights = weights
        self.nodes: List = []
        self.initializers: List = []

    def constant(self, name: str, value: np.ndarray) -> str:
        self.initializers.append(self.numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def conv_bn(self, x: str, conv: str, bn: str, stride: int, relu: bool) -> str:
        w = self.weights[conv + ".weight"].astype(np.float32)
        gamma = self.weights[bn + ".weight"].astype(np.float32)
        beta = self.weights[bn + ".bias"].astype(np.float32)
        mean = self.weights[bn + ".running_mean"].astype(np.float32)
        var = self.weights[bn + ".running_var"].astype(np.float32)
        factor = gamma / np.sqrt(var + np.float32(BN_EPS))
        folded_w = w * factor[:, None, None, None]
        folded_b = beta - mean * factor
        k = w.shape[2]
        pad = k // 2
        out = conv.replace(".", "_")
        self.nodes.append(
            self.helper.make_node(
                "Conv",
                [x, self.constant(out + ".weight", folded_w), self.constant(out + ".bias", folded_b)],
                [out],
                name=out,
                kernel_shape=[k, k],
                strides=[stride, stride],
                pads=[pad, pad, pad, pad],
                dilations=[1, 1],
                group=1,
            )
        )
        return self.relu(out) if relu else out

    def relu(self, x: str) -> str:
        self.nodes.append(self.helper.make_node("Relu", [x], [x + "_relu"], name=x + "_relu"))
        return x + "_relu"

    def add_relu(self, a: str, b: str, name: str) -> str:
        self.nodes.append(self.helper.make_node("Add", [a, b], [name + "_add"], name=name + "_add"))
        return self.relu(name + "_add")

    def block(self, x: str, prefix: str, stride: int) -> str:
        bottleneck = prefix + ".conv3.weight" in self.weights
        if bottleneck:
            y = self.conv_bn(x, prefix + ".conv1", prefix + ".bn1", 1, True)
            y = self.conv_bn(y, prefix + ".conv2", prefix + ".bn2", stride, True)
            y = self.conv_bn(y, prefix + ".conv3", prefix + ".bn3", 1, False)
        else:
            y = self.conv_bn(x, prefix + ".conv1", prefix + ".bn1", stride, True)
            y = self.conv_bn(y, prefix + ".conv2", prefix + ".bn2", 1, False)
        if prefix + ".downsample.0.weight" in self.weights:
            x = self.conv_bn(x, prefix + ".downsample.0", prefix + ".downsample.1", stride, False)
        return self.add_relu(y, x, prefix.replace(".", "_"))


def build_onnx(weights: Dict[str, np.ndarray], size: int = 224, name: str = DEFAULT_MODEL):
    """The fp32 ONNX model (opset 17): input "input" [N, 3, size, size] with a
    dynamic batch, output "logits" [N, classes]."""
    from onnx import TensorProto, checker, helper

    layers: Dict[int, int] = {}
    for key in weights:
        m = re.match(r"layer(\d+)\.(\d+)\.conv1\.weight$", key)
        if m:
            layers[int(m.group(1))] = max(layers.get(int(m.group(1)), 0), int(m.group(2)) + 1)
    if sorted(layers) != [1, 2, 3, 4] or "conv1.weight" not in weights or "fc.weight" not in weights:
        raise ValueError(f"{name}: the weights are not those of a ResNet (conv1, layer1..layer4, fc)")
    b = _Builder(weights)
    x = b.conv_bn("input", "conv1", "bn1", 2, True)
    b.nodes.append(
        helper.make_node("MaxPool", [x], ["maxpool"], name="maxpool", kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    )
    x = "maxpool"
    for layer in (1, 2, 3, 4):
        for index in range(layers[layer]):
            x = b.block(x, f"layer{layer}.{index}", 2 if index == 0 and layer > 1 else 1)
    b.nodes.append(helper.make_node("GlobalAveragePool", [x], ["pool"], name="global_pool"))
    b.nodes.append(helper.make_node("Flatten", ["pool"], ["pool_flat"], name="flatten", axis=1))
    fc_w = weights["fc.weight"].astype(np.float32)
    b.nodes.append(
        helper.make_node(
            "Gemm",
            ["pool_flat", b.constant("fc.weight", fc_w), b.constant("fc.bias", weights["fc.bias"].astype(np.float32))],
            ["logits"],
            name="fc",
            transB=1,
        )
    )
    graph = helper.make_graph(
        b.nodes,
        name.replace("/", "_"),
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", 3, size, size])],
        [helper.make_tensor_value_info("logits", TensorProto.FLOAT, ["N", fc_w.shape[0]])],
        b.initializers,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="kalibro-example")
    model.ir_version = 8
    checker.check_model(model)
    return model


def export(repo_id: str, path: str) -> Preprocessing:
    """Downloads `repo_id`, writes its fp32 ONNX model to `path` (complete or
    not at all) and returns its preprocessing."""
    import onnx
    from safetensors.numpy import load_file

    config, weights_path = download(repo_id)
    prep = read_preprocessing(config)
    model = build_onnx(load_file(weights_path), prep.size, repo_id)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)
    return prep


def top_k(logits: np.ndarray, k: int = 5) -> np.ndarray:
    """Indices of the k largest logits of each row, largest first (ties to the
    lower index)."""
    return np.argsort(-logits, axis=-1, kind="stable")[..., :k]
