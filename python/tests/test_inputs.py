"""Inputs as numpy users pass them: views of other array objects, non-finite
data and parameters refused where they are given, codes wider than 8 bits."""

import math
import re

import numpy as np
import pytest

import kalibro
from conftest import bits_equal

NAN, INF = float("nan"), float("inf")


def spiked(shape, index, value, dtype=np.float32):
    x = np.linspace(0.1, 2.0, int(np.prod(shape)), dtype=dtype).reshape(shape)
    x[index] = value
    return x


def exact(text):
    return "^" + re.escape(text) + "$"


# ---- non-finite data ------------------------------------------------------

def observers():
    return {
        "Ifmr": kalibro.Ifmr(),
        "Hfmg": kalibro.Hfmg(),
        "ShiftBitSearch": kalibro.ShiftBitSearch(np.ones(1, np.float32)),
    }


def state(observer):
    if isinstance(observer, kalibro.Ifmr):
        return observer.num_values
    if isinstance(observer, kalibro.Hfmg):
        return [a.tolist() for a in observer.histogram]
    return observer.num_batches


@pytest.mark.parametrize("name", ["Ifmr", "Hfmg", "ShiftBitSearch"])
@pytest.mark.parametrize("shape,index,value,text", [
    ((5, 2), (3, 1), NAN, "batch[3, 1] is nan; the values must be finite"),
    ((7,), (0,), INF, "batch[0] is inf; the values must be finite"),
    ((2, 3, 4), (1, 2, 3), -INF, "batch[1, 2, 3] is -inf; the values must be finite"),
], ids=["nan", "inf", "-inf"])
def test_observers_refuse_non_finite_batches_and_keep_their_state(name, shape, index, value, text):
    observer = observers()[name]
    observer.observe(np.full((1, 1), 0.5, np.float32))
    before = state(observer)
    with pytest.raises(ValueError, match=exact(text)):
        observer.observe(spiked(shape, index, value))
    assert state(observer) == before


def test_the_first_bad_value_in_c_order_is_named():
    x = spiked((4, 4), (2, 0), NAN)
    x[1, 3] = INF
    x[3, 3] = NAN
    with pytest.raises(ValueError, match=exact("batch[1, 3] is inf; the values must be finite")):
        kalibro.Ifmr().observe(x)
    with pytest.raises(ValueError, match=exact("batch[2] is nan; the values must be finite")):
        kalibro.Hfmg().observe(spiked((3,), 2, NAN, np.float64))
    with pytest.raises(ValueError, match=exact("batch is -inf; the values must be finite")):
        kalibro.Ifmr().observe(np.array(-np.inf, np.float32))


@pytest.mark.parametrize("bad,text", [
    ("activations", "activations[1, 0] is nan; the values must be finite"),
    ("weights", "weights[1, 0] is nan; the values must be finite"),
])
def test_dmq_balance_refuses_non_finite_data(bad, text):
    arrays = {"activations": np.ones((2, 3), np.float32), "weights": np.ones((2, 3), np.float32)}
    arrays[bad][1, 0] = np.nan
    with pytest.raises(ValueError, match=exact(text)):
        kalibro.dmq_balance(arrays["activations"], arrays["weights"])


# ---- parameters, where they are given ---------------------------------------

@pytest.mark.parametrize("make,text", [
    (lambda: kalibro.Ifmr(0), "num_bits must lie in [2, 16], not 0"),
    (lambda: kalibro.Ifmr(17), "num_bits must lie in [2, 16], not 17"),
    (lambda: kalibro.Ifmr(start_ratio=1.4), "start_ratio must not exceed end_ratio, not 1.4 > 1.3"),
    (lambda: kalibro.Ifmr(start_ratio=NAN), "start_ratio must be positive and finite, not nan"),
    (lambda: kalibro.Ifmr(end_ratio=INF), "end_ratio must be positive and finite, not inf"),
    (lambda: kalibro.Ifmr(step=-0.01), "step must be positive and finite, not -0.01"),
    (lambda: kalibro.Ifmr(step=0.0), "step must be positive and finite, not 0.0"),
    (lambda: kalibro.Ifmr(max_percentile=NAN), "max_percentile must lie in (0, 1], not nan"),
    (lambda: kalibro.Ifmr(min_percentile=1.5), "min_percentile must lie in (0, 1], not 1.5"),
    (lambda: kalibro.Ifmr(max_percentile=0.0), "max_percentile must lie in (0, 1], not 0.0"),
    (lambda: kalibro.Hfmg(1), "num_bits must lie in [2, 16], not 1"),
    (lambda: kalibro.Hfmg(num_bins=2), "num_bins must lie in [3, 2147483647], not 2"),
    (lambda: kalibro.ShiftBitSearch(np.array([1.0, 0.0, 2.0], np.float32)),
     "scales[1] is 0.0; the scales must be positive and finite"),
    (lambda: kalibro.ShiftBitSearch(np.array([NAN, 1.0], np.float32)),
     "scales[0] is nan; the scales must be positive and finite"),
    (lambda: kalibro.ShiftBitSearch(np.array([1.0, -2.0], np.float32)),
     "scales[1] is -2.0; the scales must be positive and finite"),
    (lambda: kalibro.dmq_balance(np.ones(2, np.float32), np.ones(2, np.float32), NAN),
     "migration_strength must lie in [0.2, 0.8], not nan"),
    (lambda: kalibro.dmq_balance(np.ones(2, np.float32), np.ones(2, np.float32), 0.1),
     "migration_strength must lie in [0.2, 0.8], not 0.1"),
    (lambda: kalibro.arq_codes(np.ones(2, np.float32), np.ones(1, np.float32), np.zeros(1, np.int32), 33),
     "num_bits must lie in [2, 32], not 33"),
], ids=lambda v: v if isinstance(v, str) else "")
def test_parameters_are_refused_where_they_are_given(capfd, make, text):
    with pytest.raises(ValueError, match=exact(text)):
        make()
    assert capfd.readouterr().out == ""


def test_edge_parameters_that_are_valid_still_calibrate():
    x = np.linspace(0.0, 4.0, 4001, dtype=np.float32)
    ifmr = kalibro.Ifmr(16, start_ratio=1.0, end_ratio=1.0, max_percentile=1.0, min_percentile=1.0)
    ifmr.observe(x)
    # One candidate, no percentile cut: the range is [0, 4] on 65535 steps.
    assert (ifmr.scale, ifmr.offset) == (float(np.float32(4.0) / np.float32(65535.0)), -32768)
    hfmg = kalibro.Hfmg(2, num_bins=3)
    hfmg.observe(x)
    assert math.isfinite(hfmg.scale)


# ---- codes wider than 8 bits ----------------------------------------------

def reference_arq_codes(w, scale, offset, bits):
    """round-half-away(w / s) + o clamped to the b-bit range, the quotient in
    the weights' precision (float32 weights divide in float32)."""
    channels = scale.size
    q = w.reshape(channels, -1) / scale.astype(w.dtype)[:, None]
    r = np.trunc(q) + np.where(np.abs(q - np.trunc(q)) >= 0.5, np.sign(q), 0)
    codes = r.astype(np.float64) + offset[:, None]
    lo, hi = -2 ** (bits - 1), 2 ** (bits - 1) - 1
    return np.clip(codes, lo, hi).astype(np.int64).reshape(w.shape)


def test_arq_codes_worked_values_above_8_bits():
    w = np.array([[100.0, -100.25], [7.0, -1001.0]], np.float32)
    scale, offset = np.array([0.5, 2.0], np.float32), np.array([10, -3], np.int32)
    codes = kalibro.arq_codes(w, scale, offset, 12)
    assert codes.dtype == np.int16 and codes.tolist() == [[210, -191], [1, -504]]
    # Clamped to the range, not wrapped: 12 bits hold [-2048, 2047].
    clamped = kalibro.arq_codes(np.array([300.0, -300.0, 5000.0, 1.5], np.float32), np.ones(1, np.float32),
                                np.zeros(1, np.int32), 12)
    assert clamped.tolist() == [300, -300, 2047, 2]
    wide = kalibro.arq_codes(np.array([300000.0, -600000.0], np.float64), np.ones(1, np.float32),
                             np.zeros(1, np.int32), 20)
    assert wide.dtype == np.int32 and wide.tolist() == [300000, -524288]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bits,code_dtype", [(8, np.int8), (9, np.int16), (16, np.int16), (24, np.int32),
                                             (32, np.int32)])
def test_arq_codes_equal_an_independent_reference_at_every_width(dtype, bits, code_dtype):
    rng = np.random.default_rng(11)
    w = (rng.standard_normal((3, 500)) * np.array([[1.0], [30.0], [900.0]])).astype(dtype)
    scale = np.array([0.01, 0.02, 0.003], np.float32)
    offset = np.array([5, -7, 0], np.int32)
    codes = kalibro.arq_codes(w, scale, offset, bits)
    assert codes.dtype == code_dtype
    assert codes.astype(np.int64).tolist() == reference_arq_codes(w, scale, offset, bits).tolist()


def test_nuq_codes_refuse_a_code_that_does_not_fit_and_widen_on_request():
    w = np.array([[1.0, -2.0], [300.0, 4.0]], np.float64)
    scale, offset = np.ones(2, np.float32), np.array([0, -1], np.int32)
    with pytest.raises(ValueError, match=exact("weights[1, 0] has a code outside the 8-bit range [-128, 127]; "
                                               "pass a larger num_bits")):
        kalibro.nuq_codes(w, scale, offset)
    codes = kalibro.nuq_codes(w, scale, offset, 16)
    assert codes.dtype == np.int16 and codes.tolist() == [[1, -2], [299, 3]]
    assert kalibro.nuq_codes(w[:1], scale[:1], offset[:1]).tolist() == [[1, -2]]


# ---- objects numpy views without a copy --------------------------------------

class ArrayInterface:
    """Exposes an array only through __array_interface__."""

    def __init__(self, a):
        self.a = a
        self.__array_interface__ = a.__array_interface__


class DLPackOnly:
    """Exposes an array only through DLPack, as a CPU tensor of another
    framework does."""

    def __init__(self, a):
        self.a = a

    def __dlpack__(self, **kwargs):
        return self.a.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self.a.__dlpack_device__()


WRAPPERS = {"memoryview": memoryview, "__array_interface__": ArrayInterface, "DLPack": DLPackOnly}


@pytest.mark.parametrize("wrap", sorted(WRAPPERS))
def test_views_of_other_objects_give_the_ndarray_results(wrap):
    w = np.random.default_rng(2).standard_normal((4, 6)).astype(np.float32)
    expected = kalibro.arq(w, with_offset=True)
    got = kalibro.arq(WRAPPERS[wrap](w), with_offset=True)
    assert all(bits_equal(a, b) for a, b in zip(got, expected))
    ifmr = kalibro.Ifmr()
    ifmr.observe(WRAPPERS[wrap](np.abs(w)))
    reference = kalibro.Ifmr()
    reference.observe(np.abs(w))
    assert (ifmr.scale, ifmr.offset) == (reference.scale, reference.offset)


@pytest.mark.parametrize("wrap", sorted(WRAPPERS))
def test_inplace_on_a_view_writes_the_callers_memory_or_refuses(wrap):
    w = np.random.default_rng(3).standard_normal((4, 6)).astype(np.float32)
    expected = kalibro.arq(w)[0]
    before = w.copy()
    try:
        kalibro.arq(WRAPPERS[wrap](w), inplace=True)
    except ValueError as e:
        # A read-only view (DLPack on some numpy versions) is refused, never copied.
        assert str(e) == "weights is read-only and cannot be changed in place" and wrap == "DLPack"
        assert bits_equal(w, before)
    else:
        assert bits_equal(w, expected)


@pytest.mark.parametrize("bad,error,text", [
    (memoryview(np.ones(4, np.float32)).toreadonly(), ValueError,
     "weights is read-only and cannot be changed in place"),
    (b"\x00" * 16, TypeError, "weights must have dtype float32 or float64 (native byte order), not uint8"),
    ([[1.0, 2.0]], TypeError, "weights must be a numpy.ndarray or an object numpy can view without a copy "
                              "(buffer protocol, __array_interface__, DLPack), not list"),
], ids=["read-only buffer", "bytes", "list"])
def test_objects_that_cannot_be_used_as_given_are_refused(bad, error, text):
    with pytest.raises(error, match=exact(text)):
        kalibro.arq(bad, inplace=True)


@pytest.mark.parametrize("call", [
    lambda w: kalibro.arq(w, inplace=1),
    lambda w: kalibro.arq(w, with_offset=None),
    lambda w: kalibro.nuq(w, channel_wise=0.0),
    lambda w: kalibro.fake_quant(w, 1.0, 0, inplace=1),
    lambda w: kalibro.Ifmr(8, None),
    lambda w: kalibro.ShiftBitSearch(np.ones(1, np.float32), per_tensor=1),
], ids=["arq inplace=1", "arq with_offset=None", "nuq channel_wise=0.0", "fake_quant inplace=1",
        "Ifmr with_offset=None", "ShiftBitSearch per_tensor=1"])
def test_flags_take_booleans_only(call):
    # A number or None standing for a flag is a mistake, not a silent True or False.
    w = np.ones((2, 2), np.float32)
    before = w.copy()
    with pytest.raises(TypeError, match="incompatible"):
        call(w)
    assert bits_equal(w, before)
    assert kalibro.arq(w, inplace=np.bool_(False))[0] is not w
