"""ShiftBitSearch (SearchNV2 and SearchN) against worked values and an
independent reference of the search."""

import numpy as np
import pytest

import kalibro


def reference_shifts(values_by_channel, scales):
    """Per channel: N in 1..16 with the least sum of squared
    f * clip(floor(v / f), int16) - v errors over v = round(x / s)."""
    out = []
    for values, s in zip(values_by_channel, scales):
        y = values.astype(np.float32) / np.float32(s)
        v = np.trunc(y) + np.where(np.abs(y - np.trunc(y)) >= 0.5, np.sign(y), 0).astype(np.float32)
        errors = []
        for n in range(1, 17):
            f = np.float32(2 ** n)
            q = np.clip(np.floor(v / f), -32768, 32767)
            errors.append(float(np.sum((q * f - v).astype(np.float64) ** 2)))
        out.append(1 + int(np.argmin(errors)))
    return np.array(out, np.int32)


@pytest.mark.parametrize("method", ["v2", "n"])
def test_single_value_worked_example(method):
    # 100000 with scale 1: N = 1 saturates, N = 2..5 are exact; the smallest wins.
    search = kalibro.ShiftBitSearch(np.ones(1, np.float32), method=method)
    search.observe(np.array([[100000.0]], np.float32))
    assert search.shift_bits.tolist() == [2]


@pytest.mark.parametrize("method", ["v2", "n"])
def test_per_channel_layouts_agree_with_the_reference(method):
    rng = np.random.default_rng(7)
    channels = 5
    magnitude = np.array([3e2, 4e3, 6e4, 9e5, 2e7], np.float32)
    scales = np.array([0.5, 1.0, 0.25, 2.0, 1.0], np.float32)
    batches = [(rng.standard_normal((8, channels)) * magnitude).astype(np.float32) for _ in range(3)]
    dense = kalibro.ShiftBitSearch(scales, layout="NHWC", method=method)
    nchw = kalibro.ShiftBitSearch(scales, layout="NCHW", method=method)
    for b in batches:
        dense.observe(b)
        nchw.observe(np.ascontiguousarray(b.reshape(2, 4, channels, 1).transpose(0, 2, 1, 3)))
    everything = np.concatenate(batches)
    expected = reference_shifts([everything[:, c] for c in range(channels)], scales)
    assert dense.shift_bits.tolist() == expected.tolist()
    assert nchw.shift_bits.tolist() == expected.tolist()
    assert len(set(expected.tolist())) > 2  # the channels really differ


def test_per_tensor_gives_every_channel_one_shift_and_reading_twice_is_stable():
    scales = np.array([1.0, 1.0, 1.0], np.float32)
    search = kalibro.ShiftBitSearch(scales, layout="NHWC", per_tensor=True)
    search.observe(np.array([[1e3, 5e5, 2.0]], np.float32))
    first = search.shift_bits
    assert len(set(first.tolist())) == 1 and search.shift_bits.tolist() == first.tolist()


def test_bad_batches_are_refused_before_the_library():
    search = kalibro.ShiftBitSearch(np.ones(4, np.float32), layout="NCHW")
    with pytest.raises(ValueError, match="4 dimensions"):
        search.observe(np.ones((2, 4), np.float32))
    with pytest.raises(ValueError, match="3 channels"):
        search.observe(np.ones((1, 3, 2, 2), np.float32))
    with pytest.raises(TypeError, match="float32"):
        search.observe(np.ones((1, 4, 2, 2), np.float64))
    with pytest.raises(ValueError, match="layout"):
        kalibro.ShiftBitSearch(np.ones(4, np.float32), layout="nchw")
    with pytest.raises(ValueError, match="method"):
        kalibro.ShiftBitSearch(np.ones(4, np.float32), method="v3")
    assert search.num_batches == 0
