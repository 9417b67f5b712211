"""get_rank and fast_filter_conv against librankfit's C entry points."""

import ctypes

import numpy as np
import pytest

import kalibro
from conftest import ConvInfo, line_pattern


@pytest.mark.parametrize("channels,kernel", [((64, 128), (3, 3)), ((32, 64), (1, 1)), ((300, 256), (1, 1))])
def test_get_rank_matches_the_c_entry_point(native, channels, kernel):
    rng = np.random.default_rng(9)
    rows = min(channels) * min(kernel)
    cols = max(channels) * max(kernel)
    matrix = rng.standard_normal((rows, 12)) @ rng.standard_normal((12, cols)) + 0.05 * rng.standard_normal(
        (rows, cols))
    s = np.linalg.svd(matrix, compute_uv=False)
    info = ConvInfo(*channels, *kernel, 1, 1, 1, 1, 1)
    expected = native.rank.GetRank(ctypes.byref(info), s.ctypes.data, s.size)
    assert kalibro.get_rank(s, channels, kernel) == expected
    assert expected % 16 == 0 and 16 <= expected <= rows


def test_get_rank_checks_the_length_and_issues_the_warning(capfd):
    with pytest.raises(ValueError, match="192"):
        kalibro.get_rank(np.ones(10), (64, 128), (3, 3))
    with pytest.raises(TypeError, match="float64"):
        kalibro.get_rank(np.ones(192, np.float32), (64, 128), (3, 3))
    with pytest.warns(kalibro.KalibroWarning) as record:
        assert kalibro.get_rank(np.zeros(192), (64, 128), (3, 3)) == 32
    assert len(record) == 1
    assert line_pattern("WARNING", "EstimateRanks", "Warning: estimate rank is 0, please check if pretrained "
                        "weight is correct.").fullmatch(str(record[0].message))
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("channels,kernel,extra,kind", [((128, 64), (3, 3), {}, 1), ((128, 64), (5, 3), {}, 2),
                                                        ((64, 128), (3, 3), {}, 3), ((64, 32), (3, 3), {}, 0),
                                                        ((8, 8), (7, 7), {}, 3),
                                                        ((128, 64), (3, 3), {"stride": (3, 1)}, 0),
                                                        ((128, 64), (3, 3), {"groups": 2}, 0)])
def test_fast_filter_conv_worked_cases(channels, kernel, extra, kind):
    assert kalibro.fast_filter_conv(channels, kernel, **extra) == kind
