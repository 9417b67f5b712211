"""N-out-of-M masks, BCP channel masks and DMQ balance factors."""

import ctypes

import numpy as np
import pytest

import kalibro
from conftest import FloatData, assert_lines, bits_equal


@pytest.mark.parametrize("row,kept", [((0.5, -0.9, 0.9, 0.1), [0, 1, 1, 0]),
                                      ((0.3, -0.3, 0.3, 0.1), [1, 1, 0, 0]),
                                      ((0.0, 0.0, 0.0, 0.0), [1, 1, 0, 0])])
def test_two_of_four_worked_groups(row, kept):
    assert kalibro.n_out_of_m_mask(np.array([row], np.float32)).tolist() == [kept]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_two_of_four_against_a_reference(dtype):
    w = np.random.default_rng(2).standard_normal((8, 16, 3)).astype(dtype)
    mask = kalibro.n_out_of_m_mask(w, 2, 4, axis=1)
    groups = np.abs(w).reshape(8, 4, 4, 3)
    order = np.argsort(-groups, axis=2, kind="stable")
    ref = np.zeros_like(groups)
    np.put_along_axis(ref, order[:, :, :2, :], 1, axis=2)
    assert bits_equal(mask, ref.reshape(w.shape).astype(dtype))


def test_channel_flags_skip_channels_and_regroup_the_survivors():
    # Six of eight channels survive: groups (0, 2, 3, 4) and (6, 7 + fillers).
    w = np.array([[4.0, 9.0, 3.0, 2.0, 1.0, 9.0, 0.5, 0.0]], np.float32)
    flags = np.array([1, 0, 1, 1, 1, 0, 1, 1], np.float32)
    mask = kalibro.n_out_of_m_mask(w, channel_flags=flags, axis=-1)
    assert mask.tolist() == [[1, 0, 1, 0, 0, 0, 1, 1]]
    with pytest.raises(ValueError, match="channel_flags"):
        kalibro.n_out_of_m_mask(w, channel_flags=flags[:4], axis=1)


def test_mask_error_paths():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.n_out_of_m_mask(np.zeros((2, 0), np.float32))
    assert info.value.status == "ZERO_SIZE_ERROR"
    assert_lines(info.value, [("operator()", "selective_mask_gen op: input tensor shape is 0.")])
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.n_out_of_m_mask(np.ones((2, 4), np.float32), 5, 4)
    assert info.value.status == "BAD_PARAMETERS_ERROR"
    with pytest.raises(ValueError, match="axis"):
        kalibro.n_out_of_m_mask(np.ones((2, 4), np.float32), axis=2)


def bcp_reference(tensors, jumps, sizes, prune):
    channels = sum(sizes)
    group_of = np.repeat(np.arange(len(sizes)), sizes)
    total = np.zeros(channels)
    for t, jump in zip(tensors, jumps):
        flat = t.ravel().astype(np.float64)
        owner = (np.arange(flat.size) // jump) % channels
        norms = np.sqrt(np.bincount(owner, flat * flat, channels))
        norms /= (flat.size // channels) * np.array(sizes)[group_of]
        for g in range(len(sizes)):
            sel = group_of == g
            lo, hi = norms[sel].min(), norms[sel].max()
            if hi != lo:
                total[sel] += (norms[sel] - lo) / (hi - lo)
    mask = np.ones(channels)
    start = 0
    for g, size in enumerate(sizes):
        order = np.argsort(total[start:start + size], kind="stable")
        mask[start + order[:prune[g]]] = 0
        start += size
    return mask


@pytest.mark.parametrize("sizes,prune", [([8], [3]), ([5, 3], [2, 1])])
def test_bcp_mask_against_a_reference(sizes, prune):
    rng = np.random.default_rng(4)
    channels = sum(sizes)
    gain = rng.permutation(np.linspace(0.1, 3.0, channels))
    weight = (rng.standard_normal((channels, 6)) * gain[:, None]).astype(np.float32)  # channel-major
    follow = (rng.standard_normal((4, channels)) * gain).astype(np.float32)          # channel innermost
    mask = kalibro.bcp_mask([weight, follow], [6, 1], sizes, prune)
    assert mask.dtype == np.float32 and mask.tolist() == bcp_reference([weight, follow], [6, 1], sizes,
                                                                       prune).tolist()


def test_bcp_errors_and_prune_counts():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.bcp_mask([np.ones(8, np.float32)], [0], [8], [2])
    assert_lines(info.value, [("ComputeSumNorm", "bcp algorithm: innerJump or pruneParam.numChannels is 0."),
                              ("operator()", "bcp algorithm: ComputeRemainOut failed.")])
    assert info.value.code == 8 and len(info.value.lines) == 2
    with pytest.raises(ValueError, match="one entry per tensor"):
        kalibro.bcp_mask([np.ones(8, np.float32)], [1, 1], [8], [2])
    assert [kalibro.cal_prune_num(64, 1, 0.3), kalibro.cal_prune_num(64, 1, 0.3, True),
            kalibro.cal_prune_num(64, 8, 0.3), kalibro.cal_prune_num(10, 4, 0.0)] == [19, 16, 24, 2]


def test_dmq_balance_matches_the_library(native):
    rng = np.random.default_rng(8)
    act = np.abs(rng.standard_normal((6, 40))).astype(np.float32) * np.arange(1, 7, dtype=np.float32)[:, None]
    wts = rng.standard_normal((6, 12)).astype(np.float32)
    factors = kalibro.dmq_balance(act, wts, 0.5)
    ref = np.zeros(6, np.float32)
    a = FloatData(act.size, act.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    w = FloatData(wts.size, wts.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    assert native.dmq(ctypes.byref(a), ctypes.byref(w), 0.5, 6, ref.ctypes.data) == 0
    assert bits_equal(factors, ref)
    expected = np.abs(act).max(1) ** 0.5 / np.abs(wts).max(1) ** 0.5
    assert np.allclose(factors, expected, rtol=1e-6)


def test_dmq_error_paths():
    # 1e30^0.5 / 1^0.5 is far above 1 / FLT_EPSILON.
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.dmq_balance(np.full((2, 3), 1e30, np.float32), np.ones((2, 3), np.float32))
    assert info.value.status == "FACTOR_RANGE_ERROR"
    with pytest.raises(ValueError, match="channel count"):
        kalibro.dmq_balance(np.ones((2, 3), np.float32), np.ones((3, 3), np.float32))
