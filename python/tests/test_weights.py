"""ARQ and NUQ through the package against the library's own entry points on
the same inputs (bit for bit), plus worked values and the error paths."""

import numpy as np
import pytest

import kalibro
from conftest import assert_lines, bits_equal


def layer(dtype, shape=(6, 5, 3, 3), seed=1):
    rng = np.random.default_rng(seed)
    spread = np.linspace(0.05, 2.0, shape[0]).reshape((-1,) + (1,) * (len(shape) - 1))
    return (rng.standard_normal(shape) * spread + 0.1).astype(dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("bits,with_offset", [(8, False), (8, True), (4, False), (2, True)])
def test_arq_matches_c_entry_point(native, dtype, bits, with_offset):
    w = layer(dtype)
    before = w.copy()
    q, scale, offset = kalibro.arq(w, bits, with_offset=with_offset)
    status, ref, ref_scale, ref_offset = native.arq(w, w.shape[0], bits, with_offset)
    assert status == 0
    assert bits_equal(q, ref) and bits_equal(scale, ref_scale) and bits_equal(offset, ref_offset)
    assert bits_equal(w, before)  # the caller's array is only read


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_arq_channel_last_layout_equals_channel_first_on_the_transpose(dtype):
    w = layer(dtype)
    hwio = np.ascontiguousarray(w.transpose(2, 3, 1, 0))
    q, scale, offset = kalibro.arq(hwio, layout="KH_KW_CI_CO", with_offset=True)
    q_ref, scale_ref, offset_ref = kalibro.arq(w, with_offset=True)
    assert bits_equal(scale, scale_ref) and bits_equal(offset, offset_ref)
    assert bits_equal(q, np.ascontiguousarray(q_ref.transpose(2, 3, 1, 0)))


def test_arq_worked_values_and_per_tensor():
    # Symmetric 8 bit: {-3, 1} -> scale 3/128, -3 -> code -128; {1, 5} with
    # offset -> scale 5/255, offset -128.
    q, scale, offset = kalibro.arq(np.array([[-3.0, 1.0], [1.0, 5.0]], np.float32))
    assert scale[0] == np.float32(3.0) / np.float32(128.0) and offset[0] == 0 and q[0, 0] == np.float32(-3.0)
    _, scale, offset = kalibro.arq(np.array([[1.0, 5.0]], np.float32), with_offset=True)
    assert scale[0] == np.float32(5.0) / np.float32(255.0) and offset[0] == -128
    _, scale, offset = kalibro.arq(np.array([[-3.0, 1.0], [1.0, 5.0]], np.float32), channel_wise=False)
    assert scale.shape == (1,) and scale[0] == np.float32(5.0) / np.float32(127.0)


def test_arq_inplace_writes_the_callers_array_and_nothing_on_failure():
    w = layer(np.float32)
    expected = kalibro.arq(w)[0]
    q, _, _ = kalibro.arq(w, inplace=True)
    assert q is w and bits_equal(w, expected)
    bad = layer(np.float32)
    bad[3, 0, 0, 0] = np.inf
    before = bad.copy()
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.arq(bad, inplace=True)
    assert info.value.status == "NUMERICAL_ERROR" and info.value.code == -65519
    assert_lines(info.value, [("ProcessScale", "Not support scale is +inf."),
                              ("WtsArqCalibrationCpuKernel", "ArqQuantCPU scale is illegal."),
                              ("ArqQuant", "WtsArqCalibrationCpuKernel of format CO_CI_KH_KW failed.")])
    assert bits_equal(bad, before)


def test_arq_nan_is_the_librarys_bad_parameters_error():
    w = layer(np.float64)
    w[0, 0, 0, 1] = np.nan
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.arq(w, layout="KH_KW_CI_CO")
    assert (info.value.status, info.value.code, info.value.function) == ("BAD_PARAMETERS_ERROR", -65530, "arq")
    assert_lines(info.value, [("CheckArqParams", "Exist NaN in input data, cannot do ARQ quantize.")])


def test_arq_codes_match_quant_real_double(native):
    w = layer(np.float64)
    _, scale, offset = kalibro.arq(w)
    codes = kalibro.arq_codes(w, scale, offset)
    ref = np.zeros(w.size, np.int8)
    s = scale.copy()
    o = offset.copy()
    from conftest import views
    assert native.lib.QuantRealDoublePython(w.ctypes.data, w.size, *views(s, o), 8, ref.ctypes.data) == 0
    assert codes.dtype == np.int8 and codes.shape == w.shape and bits_equal(codes.ravel(), ref)


def test_arq_codes_mismatched_factors_raise_the_library_line():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.arq_codes(np.ones(4, np.float32), np.ones(2, np.float32), np.zeros(1, np.int32))
    assert_lines(info.value, [("CheckArqParams", "scale.length = 2, offset.length = 1"),
                              ("ArqQuantRealKernel", "CheckArqQuantParams failed.")])


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("clusters,steps,with_offset", [(16, 0, False), (16, 3, False), (4, 2, True)])
def test_nuq_matches_the_nuq_kernel(native, dtype, clusters, steps, with_offset):
    w = layer(dtype, (4, 3, 3, 3))
    q, scale, offset, levels = kalibro.nuq(w, clusters, num_steps=steps, with_offset=with_offset)
    status, ref, ref_scale, ref_offset = native.nuq(w, 4, clusters, steps, with_offset)
    assert status == 0
    assert bits_equal(q, ref) and bits_equal(scale, ref_scale) and bits_equal(offset, ref_offset)
    assert levels.dtype == np.int32 and levels.shape == (clusters,)
    # Every weight is one of the levels: (level - offset) * scale.
    for c in range(4):
        values = {float(v) for v in q[c].ravel()}
        allowed = {float(dtype((dtype(-int(offset[c])) + dtype(lv)) * dtype(scale[c]))) for lv in levels}
        assert values <= allowed


def test_nuq_codes_match_nuq_quant_real(native):
    w = layer(np.float64, (4, 3, 3, 3))
    _, scale, offset, _ = kalibro.nuq(w, 16)
    codes = kalibro.nuq_codes(w, scale, offset)
    ref = np.zeros(w.size, np.int8)
    from conftest import views
    assert native.lib.NuqQuantRealPython(w.ctypes.data, w.size, *views(scale.copy(), offset.copy()),
                                         ref.ctypes.data) == 0
    assert bits_equal(codes.ravel(), ref)


def test_nuq_rejects_infinity_with_the_librarys_lines():
    w = layer(np.float32, (2, 4))
    w[1, 2] = np.inf
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.nuq(w)
    assert info.value.status == "BAD_PARAMETERS_ERROR"
    assert_lines(info.value, [("CheckNuqQuantParams", "The data contains invalid values!"),
                              ("NuqCalibrationCpuKernel", "Check NUQ parameters failed!")])
    with pytest.raises(ValueError, match="num_clusters"):
        kalibro.nuq(layer(np.float32, (2, 4)), 0)
    with pytest.raises(TypeError, match="float64"):
        kalibro.nuq_codes(w, np.ones(2, np.float32), np.zeros(2, np.int32))
