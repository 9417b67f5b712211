"""IFMR, HFMG and activation fake quantization."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kalibro
from conftest import IfmrParam, assert_lines, bits_equal


def activations(dtype, n=4000, seed=3):
    rng = np.random.default_rng(seed)
    x = np.maximum(rng.standard_normal(n) * 1.5 + 0.3, 0.0)
    x[::997] *= 6.0  # a few outliers
    return x.astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("with_offset", [True, False])
def test_ifmr_over_batches_equals_one_library_call_on_all_values(native, dtype, with_offset):
    x = activations(dtype)
    ifmr = kalibro.Ifmr(8, with_offset, max_percentile=0.999, min_percentile=0.999)
    for batch in np.array_split(x, 3):
        ifmr.observe(batch.reshape(-1, 1))
    status, _, scale, offset = native.ifmr(x, IfmrParam(0, 8, with_offset, 0.7, 1.3, 0.01, 0.999, 0.999))
    assert status == 0
    assert (ifmr.scale, ifmr.offset, ifmr.num_values) == (scale, offset, x.size)
    ifmr.observe(x[:10])  # a new batch invalidates the factors
    assert ifmr.num_values == x.size + 10
    with pytest.raises(TypeError, match="float"):
        ifmr.observe(x.astype(np.float16))
    other = np.float64 if dtype == np.float32 else np.float32
    with pytest.raises(TypeError, match="like the batches before it"):
        ifmr.observe(x.astype(other))


def test_ifmr_error_paths_carry_the_library_lines():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.Ifmr().scale  # no batch: the library sees no data
    assert info.value.status == "BAD_PARAMETERS_ERROR"
    # The second line has no line feed of its own: it is still one report.
    assert_lines(info.value, [("CheckIfmrQuantParams", "Empty pointer, all input tensor is empty"),
                              ("IfmrQuantInternel", "CheckIfmrQuantParams failed.")])
    # A step too fine for the candidate count passes the package (it is a
    # positive, finite step) and is the library's to refuse.
    ifmr = kalibro.Ifmr(step=1e-8)
    ifmr.observe(activations(np.float32, 10))
    with pytest.raises(kalibro.KalibroError) as info:
        ifmr.offset
    assert info.value.code == -65530
    assert_lines(info.value, [("IfmrQuantCalibration", "startRatio = 0.700000, endRatio = 1.300000 and step = "
                                                       "0.000000 do not give a finite candidate count of at most "
                                                       "16777216.")])


def test_hfmg_histogram_worked_merge():
    # Batch {0..4} with 4 bins, then {8}: counts {2, 3, 0, 1} over 0, 2, 4, 6, 8.
    h = kalibro.Hfmg(8, True, 4)
    h.observe(np.array([0, 1, 2, 3, 4], np.float32))
    counts, edges = h.histogram
    assert counts.tolist() == [1, 1, 1, 2] and edges.tolist() == [0, 1, 2, 3, 4]
    h.observe(np.array([8], np.float32))
    counts, edges = h.histogram
    assert counts.tolist() == [2, 3, 0, 1] and edges.tolist() == [0, 2, 4, 6, 8]


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_hfmg_factors_cover_the_bulk_of_the_values(dtype):
    x = activations(dtype)
    h = kalibro.Hfmg(8, True, 256)
    for batch in np.array_split(x, 4):
        h.observe(batch)
    scale, offset = h.scale, h.offset
    assert offset == -128  # non-negative values: the minimum maps to the lowest code
    top = scale * 255
    assert np.quantile(x, 0.99) < top <= x.max() * 1.01
    again = kalibro.Hfmg(8, True, 256)
    again.observe(x)  # one batch of the same values, the same range
    assert again.scale == scale


def test_hfmg_without_a_batch_has_no_histogram_to_search():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.Hfmg().scale
    assert (info.value.status, info.value.code, info.value.lines) == ("EMPTY_CONTAINER_ERROR", 15, [])


def round_away(y):
    r = np.trunc(y)
    return r + np.where(np.abs(y - r) >= 0.5, np.sign(y), 0).astype(y.dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_fake_quant_against_an_independent_reference(dtype):
    x = (np.linspace(-3, 9, 1001) + 0.0033).astype(dtype)
    scale, offset = np.float32(0.037), -40
    out = kalibro.fake_quant(x, float(scale), offset, 8)
    q = round_away(x / dtype(scale)) + offset
    q = np.clip(q, -128, 127)
    ref = ((q - offset).astype(np.float32) * scale).astype(dtype)
    assert bits_equal(out, ref)
    y = x.copy()
    assert kalibro.fake_quant(y, float(scale), offset, inplace=True) is y and bits_equal(y, ref)


def test_fake_quant_zero_scale_leaves_data_unchanged():
    x = activations(np.float32, 20)
    before = x.copy()
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.fake_quant(x, 0.0, 0, inplace=True)
    assert_lines(info.value, [("ClipAndQuant", "scale value should not be less than zero!"),
                              ("IfmrQuantInference", "ClipAndQuant failed.")])
    assert bits_equal(x, before)


def test_results_do_not_depend_on_the_thread_count():
    script = (
        "import numpy as np, kalibro\n"
        "x = np.abs(np.random.default_rng(5).standard_normal(200000)).astype(np.float32)\n"
        "i = kalibro.Ifmr(); i.observe(x)\n"
        "w = np.random.default_rng(6).standard_normal((64, 256)).astype(np.float32)\n"
        "m = kalibro.n_out_of_m_mask(w)\n"
        "print(np.float32(i.scale).tobytes().hex(), i.offset, m.tobytes().hex()[:64], int(m.sum()))\n")
    outputs = []
    for threads in ("1", "3"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        outputs.append(subprocess.run([sys.executable, "-c", script], env=env, check=True,
                                      capture_output=True, text=True).stdout)
    assert outputs[0] == outputs[1]
