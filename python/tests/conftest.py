"""Shared fixtures: the libraries themselves through ctypes, to compare the
package with the C++ results on the same inputs."""

import ctypes
import os
import re
import sys

import numpy as np
import pytest

import kalibro

# The ctypes loader lives in the checkout's tests/support (CTest puts it on
# PYTHONPATH; a plain `pytest python/tests` finds it from here). The libraries
# are the ones CTest names, else those the imported package uses: beside the
# extension after a pip install, two levels up in a CMake build tree.
sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "tests", "support"))
_PACKAGE_DIR = os.path.dirname(os.path.abspath(kalibro.__file__))
for _variable, _soname in (("KALIBRO_LIB", "libkalibro.so.1"), ("RANKFIT_LIB", "librankfit.so.1")):
    for _where in (_PACKAGE_DIR, os.path.join(_PACKAGE_DIR, os.pardir, os.pardir)):
        if _variable not in os.environ and os.path.exists(os.path.join(_where, _soname)):
            os.environ[_variable] = os.path.normpath(os.path.join(_where, _soname))

# The structures come from tests/support/ctypes_lib.py; the test modules import
# them (ConvInfo, IfmrParam, FloatData) and views from here.
from ctypes_lib import (DMQ_BALANCE, IFMR_QUANT_DOUBLE, IFMR_QUANT_FLOAT, NUQ_KERNEL_FLOAT, ArqParam, ConvInfo,
                        FloatData, IfmrParam, NuqParam, load_kalibro, load_rankfit)
from ctypes_lib import array_views as views


class Native:
    """The C entry points, plus a few C++ functions by their exported names
    (references are passed as pointers, as the platform's ABI does)."""

    def __init__(self):
        self.lib = load_kalibro()
        self.rank = load_rankfit()
        self.nuq_float = getattr(self.lib, NUQ_KERNEL_FLOAT)
        self.ifmr_entry = {
            np.float32: getattr(self.lib, IFMR_QUANT_FLOAT),
            np.float64: getattr(self.lib, IFMR_QUANT_DOUBLE),
        }
        self.dmq = getattr(self.lib, DMQ_BALANCE)

    def arq(self, weights, channels, bits=8, with_offset=False):
        data = weights.copy()
        scale = np.zeros(channels, np.float32)
        offset = np.zeros(channels, np.int32)
        entry = self.lib.ArqQuantFloatPython if data.dtype == np.float32 else self.lib.ArqQuantDoublePython
        status = entry(data.ctypes.data, data.size, ArqParam(bits, channels > 1, with_offset), *views(scale, offset))
        return status, data, scale, offset

    def nuq(self, weights, channels, clusters, steps, with_offset=False):
        data = weights.copy()
        scale = np.zeros(channels, np.float32)
        offset = np.zeros(channels, np.int32)
        param = NuqParam(clusters, with_offset, steps)
        if data.dtype == np.float64:
            status = self.lib.NuqQuantPython(data.ctypes.data, data.size, param, *views(scale, offset))
        else:
            s, o = views(scale, offset)
            status = self.nuq_float(ctypes.c_void_p(data.ctypes.data), ctypes.c_uint(data.size),
                                    ctypes.byref(param), ctypes.byref(s), ctypes.byref(o))
        return status, data, scale, offset

    def ifmr(self, values, param):
        data = values.copy()
        scale = np.zeros(1, np.float32)
        offset = np.zeros(1, np.int32)
        s, o = views(scale, offset)
        status = self.ifmr_entry[data.dtype.type](ctypes.c_void_p(data.ctypes.data), ctypes.c_uint(data.size),
                                           ctypes.byref(param), ctypes.byref(s), ctypes.byref(o))
        return status, data, float(scale[0]), int(offset[0])


@pytest.fixture(scope="session")
def native():
    missing = [v for v in ("KALIBRO_LIB", "RANKFIT_LIB") if v not in os.environ]
    if missing:
        pytest.skip(f"no libraries to compare with: set {' and '.join(missing)} (CTest does) "
                    "or test a pip-installed package, which holds them")
    return Native()


def line_pattern(level, function, message):
    """A whole log line with any source-line number."""
    return re.compile(re.escape(f"[{level}][{function}][") + r"\d+" + re.escape(f"] {message}"))


def assert_lines(error, expected):
    """error.lines match [(function, message), ...] exactly, line numbers aside."""
    assert len(error.lines) == len(expected), error.lines
    for line, (function, message) in zip(error.lines, expected):
        assert line_pattern("ERROR", function, message).fullmatch(line), line


def bits_equal(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    return a.shape == b.shape and a.dtype == b.dtype and a.tobytes() == b.tobytes()
