"""Type stubs of the native part of the kalibro package (kalibro._kalibro).

Array arguments take a numpy.ndarray or any object numpy views without a copy
(buffer protocol, __array_interface__, DLPack); the stubs name the ndarray.
"""

import os
from collections.abc import Sequence
from typing import Any, Union

import numpy
from numpy.typing import NDArray

_Path = Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]
_Float = NDArray[Union[numpy.float32, numpy.float64]]
_Codes = NDArray[Union[numpy.int8, numpy.int16, numpy.int32]]

STATUS_CODES: dict[str, int]

# Weights

def arq(
    weights: NDArray[Any],
    num_bits: int = 8,
    *,
    channel_wise: bool = True,
    with_offset: bool = False,
    layout: str = "CO_CI_KH_KW",
    inplace: bool = False,
) -> tuple[_Float, NDArray[numpy.float32], NDArray[numpy.int32]]: ...
def arq_codes(
    weights: NDArray[Any], scale: NDArray[numpy.float32], offset: NDArray[numpy.int32], num_bits: int = 8
) -> _Codes: ...
def nuq(
    weights: NDArray[Any],
    num_clusters: int = 16,
    *,
    num_steps: int = 0,
    with_offset: bool = False,
    channel_wise: bool = True,
    inplace: bool = False,
) -> tuple[_Float, NDArray[numpy.float32], NDArray[numpy.int32], NDArray[numpy.int32]]: ...
def nuq_codes(
    weights: NDArray[numpy.float64], scale: NDArray[numpy.float32], offset: NDArray[numpy.int32], num_bits: int = 8
) -> _Codes: ...

# Activations

class Ifmr:
    def __init__(
        self,
        num_bits: int = 8,
        with_offset: bool = True,
        start_ratio: float = 0.7,
        end_ratio: float = 1.3,
        step: float = 0.01,
        max_percentile: float = 0.999999,
        min_percentile: float = 0.999999,
    ) -> None: ...
    def observe(self, batch: NDArray[Any]) -> None: ...
    @property
    def scale(self) -> float: ...
    @property
    def offset(self) -> int: ...
    @property
    def num_values(self) -> int: ...
    def reset(self) -> None: ...

class Hfmg:
    def __init__(self, num_bits: int = 8, with_offset: bool = True, num_bins: int = 1024) -> None: ...
    def observe(self, batch: NDArray[Any]) -> None: ...
    @property
    def scale(self) -> float: ...
    @property
    def offset(self) -> int: ...
    @property
    def histogram(self) -> tuple[NDArray[numpy.uint32], _Float]: ...
    def reset(self) -> None: ...

def fake_quant(
    x: NDArray[Any], scale: float, offset: int, num_bits: int = 8, *, inplace: bool = False
) -> _Float: ...

# Shift bits

class ShiftBitSearch:
    def __init__(
        self, scales: NDArray[numpy.float32], layout: str = "NCHW", per_tensor: bool = False, method: str = "v2"
    ) -> None: ...
    def observe(self, batch: NDArray[numpy.float32]) -> None: ...
    @property
    def shift_bits(self) -> NDArray[numpy.int32]: ...
    @property
    def num_batches(self) -> int: ...

# Sparsity

def n_out_of_m_mask(
    weights: NDArray[Any], n: int = 2, m: int = 4, *, axis: int = 1, channel_flags: NDArray[Any] | None = None
) -> _Float: ...
def bcp_mask(
    tensors: Sequence[NDArray[Any]], inner_jumps: Sequence[int], group_sizes: Sequence[int], prune_nums: Sequence[int]
) -> _Float: ...
def cal_prune_num(num_channels: int, divisor: int, prune_ratio: float, align16: bool = False) -> int: ...

# Balancing

def dmq_balance(
    activations: NDArray[numpy.float32], weights: NDArray[numpy.float32], migration_strength: float = 0.5
) -> NDArray[numpy.float32]: ...

# Records

def read_records(path: _Path) -> dict[str, dict[str, Any]]: ...
def write_activation_factors(path: _Path, layer: str, scale: float, offset: int, dst_type: str = "INT8") -> None: ...
def write_weight_factors(
    path: _Path, layer: str, scale: NDArray[numpy.float32], offset: NDArray[numpy.int32]
) -> None: ...
def write_shift_bits(path: _Path, layer: str, shift_bits: NDArray[numpy.int32]) -> None: ...
def write_nuq_record(
    path: _Path,
    layer: str,
    scale: NDArray[numpy.float32],
    offset: NDArray[numpy.int32],
    clusters: NDArray[numpy.int32],
) -> None: ...
def write_balance_factors(path: _Path, layer: str, factors: NDArray[numpy.float32]) -> None: ...

# Rank

def get_rank(singular_values: NDArray[numpy.float64], channels: tuple[int, int], kernel: tuple[int, int] = (1, 1)) -> int: ...
def fast_filter_conv(
    channels: tuple[int, int],
    kernel: tuple[int, int],
    stride: tuple[int, int] = (1, 1),
    dilation: tuple[int, int] = (1, 1),
    groups: int = 1,
) -> int: ...
