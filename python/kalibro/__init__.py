"""kalibro: post-training quantization kernels for numpy arrays.

Python face of libkalibro and librankfit. Arrays go in and come out as numpy
arrays (float32 or float64 where the kernel has both; factors are float32
scales and int32 offsets); inputs are read in place, and nothing writes into
an array you pass unless the function takes ``inplace=True``.

Weights      arq, arq_codes, nuq, nuq_codes
Activations  Ifmr, Hfmg (observe(batch), then .scale / .offset), fake_quant
Shift bits   ShiftBitSearch (SearchNV2 or SearchN, observe(batch), .shift_bits)
Sparsity     n_out_of_m_mask, bcp_mask, cal_prune_num
Balancing    dmq_balance
Records      read_records, write_activation_factors, write_weight_factors,
             write_shift_bits, write_nuq_record, write_balance_factors
Rank         get_rank, fast_filter_conv

Errors: a wrong dtype or a non-array raises TypeError, a wrong shape or a
non-contiguous array ValueError, both before the library is called. Every
status other than SUCCESS raises KalibroError with the status name, code,
the library's message lines of that call and its context (the record file and
layer, for the record functions). The lines are collected on the calling
thread through the libraries' message sinks, not by redirecting standard
output, and the GIL is released during each call: calls from several threads
run at once, and what other threads or processes write is left alone. What a
successful call reports is passed on: warning lines (the rank estimator's) as
KalibroWarning, anything else to sys.stdout.
"""

from ._errors import KalibroError, KalibroWarning
from ._kalibro import (
    STATUS_CODES,
    Hfmg,
    Ifmr,
    ShiftBitSearch,
    arq,
    arq_codes,
    bcp_mask,
    cal_prune_num,
    dmq_balance,
    fake_quant,
    fast_filter_conv,
    get_rank,
    n_out_of_m_mask,
    nuq,
    nuq_codes,
    read_records,
    write_activation_factors,
    write_balance_factors,
    write_nuq_record,
    write_shift_bits,
    write_weight_factors,
)

__version__ = "1.0.0"

__all__ = [
    "KalibroError",
    "KalibroWarning",
    "STATUS_CODES",
    "Hfmg",
    "Ifmr",
    "ShiftBitSearch",
    "arq",
    "arq_codes",
    "bcp_mask",
    "cal_prune_num",
    "dmq_balance",
    "fake_quant",
    "fast_filter_conv",
    "get_rank",
    "n_out_of_m_mask",
    "nuq",
    "nuq_codes",
    "read_records",
    "write_activation_factors",
    "write_balance_factors",
    "write_nuq_record",
    "write_shift_bits",
    "write_weight_factors",
]
