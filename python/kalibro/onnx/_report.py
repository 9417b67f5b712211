"""What one quantization run did, for the caller and for people."""

from __future__ import annotations

import dataclasses
from typing import Dict, List, Optional, Tuple

import numpy as np


@dataclasses.dataclass
class QuantizationReport:
    """The result of :func:`kalibro.onnx.quantize`.

    Attributes
    ----------
    model, output, record : str or None
        The input model (path, or "<ModelProto>"), the QDQ model written and
        the record file written (None when none was asked for).
    weights, weight_bits, activations, activation_bits, n_out_of_m, balance,
    migration_strength
        The configuration that ran (weights or activations None: left float).
    quantized_nodes : list of str
        Node names, in graph order (also the record file's layer names).
    skipped_nodes : list of (str, str)
        Nodes of the requested types left in float, with the reason.
    activation_factors : dict str -> (float, int)
        Per calibrated tensor, kalibro's (scale, offset); the QDQ model holds
        the same scale and zero point offset + 128 (uint8).
    weight_factors : dict str -> (numpy.ndarray, numpy.ndarray)
        Per node, the per-output-channel scale (float32) and offset (int32).
    clusters : dict str -> numpy.ndarray
        Per node, the NUQ levels (int32) in the code domain (NUQ only).
    shift_bits : dict str -> numpy.ndarray
        Per Conv/Gemm node, the shift bit of every output channel.
    balance_factors : dict str -> numpy.ndarray
        Per balanced node, the DMQ factor of every input channel (float32);
        the record file's tensor_balance_factor.
    balanced : dict str -> str
        Per balanced node, how the activation's division was applied.
    batches : int
        Calibration batches read in the first pass.
    values_kept : int
        Activation values the calibrators hold at the end: 0 for HFMG (only
        histograms are kept), every value observed for IFMR.
    calibration_seconds : float
        The activation calibration: the pass over the feeds (model runs
        included) and the factor search, the part ONNX Runtime's own
        calibrators also do, plus the DMQ pass when balancing.
    balance_seconds : float
        Of that: the DMQ pass and the graph changes; 0 without balancing.
    model_run_seconds, observer_seconds : float
        Of that: time in ONNX Runtime, and time in kalibro's calibrators
        (with the checks of the values).
    shift_bit_seconds : float
        The second pass (model runs and shift-bit searches); 0 without it.
    weight_seconds : float
        Weight quantization (masks, ARQ or NUQ, codes).
    notes : list of str
        Anything the caller should know (one-shot feeds kept in memory, IFMR
        memory, renamed nodes, ...).
    """

    model: str
    output: str
    record: Optional[str]
    weights: str
    weight_bits: int
    activations: str
    activation_bits: int
    n_out_of_m: Optional[Tuple[int, int]]
    balance: Optional[str] = None
    migration_strength: float = 0.5
    quantized_nodes: List[str] = dataclasses.field(default_factory=list)
    skipped_nodes: List[Tuple[str, str]] = dataclasses.field(default_factory=list)
    activation_factors: Dict[str, Tuple[float, int]] = dataclasses.field(default_factory=dict)
    weight_factors: Dict[str, Tuple[np.ndarray, np.ndarray]] = dataclasses.field(default_factory=dict)
    clusters: Dict[str, np.ndarray] = dataclasses.field(default_factory=dict)
    shift_bits: Dict[str, np.ndarray] = dataclasses.field(default_factory=dict)
    balance_factors: Dict[str, np.ndarray] = dataclasses.field(default_factory=dict)
    balanced: Dict[str, str] = dataclasses.field(default_factory=dict)
    batches: int = 0
    values_kept: int = 0
    calibration_seconds: float = 0.0
    model_run_seconds: float = 0.0
    observer_seconds: float = 0.0
    shift_bit_seconds: float = 0.0
    balance_seconds: float = 0.0
    weight_seconds: float = 0.0
    notes: List[str] = dataclasses.field(default_factory=list)

    def __str__(self) -> str:
        weights = "float"
        if self.weights:
            weights = f"{self.weights.upper()} {self.weight_bits} bit per output channel"
            if self.n_out_of_m:
                weights = f"{self.n_out_of_m[0]}:{self.n_out_of_m[1]} sparse, " + weights
        activations = "float"
        if self.activations:
            activations = (
                f"{self.activations.upper()} {self.activation_bits} bit per tensor, "
                f"{len(self.activation_factors)} tensors, {self.batches} calibration batches"
            )
        lines = [
            f"kalibro.onnx: {self.model} -> {self.output}",
            f"  weights       {weights}",
            f"  activations   {activations}",
        ]
        if self.balance:
            lines.append(
                f"  balance       {self.balance.upper()} (strength {self.migration_strength:g}): "
                f"{len(self.balanced)} nodes, "
                f"{sum(1 for h in self.balanced.values() if h.startswith('folded'))} folded into a LayerNormalization"
            )
        lines.append(f"  quantized     {len(self.quantized_nodes)} nodes")
        for name, reason in self.skipped_nodes:
            lines.append(f"  skipped       {name}: {reason}")
        lines.append(
            f"  time          calibration {self.calibration_seconds:.2f} s (model runs {self.model_run_seconds:.2f} s, "
            f"calibrators {self.observer_seconds:.2f} s), shift bits {self.shift_bit_seconds:.2f} s, "
            f"weights {self.weight_seconds:.2f} s"
        )
        if self.record:
            lines.append(f"  record file   {self.record}")
        for note in self.notes:
            lines.append(f"  note          {note}")
        return "\n".join(lines)
