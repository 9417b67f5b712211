"""Shared fixtures: the libraries themselves through ctypes, to compare the
package with the C++ results on the same inputs."""

import ctypes
import os
import re

import numpy as np
import pytest


class ArqParam(ctypes.Structure):
    _fields_ = [("numBits", ctypes.c_uint32), ("channelWise", ctypes.c_bool), ("withOffset", ctypes.c_bool)]


class NuqParam(ctypes.Structure):
    _fields_ = [("numClusters", ctypes.c_uint32), ("withOffset", ctypes.c_bool), ("numSteps", ctypes.c_uint32)]


class IfmrParam(ctypes.Structure):
    _fields_ = [("calibration", ctypes.c_uint), ("numBits", ctypes.c_uint), ("withOffset", ctypes.c_bool),
                ("startRatio", ctypes.c_float), ("endRatio", ctypes.c_float), ("step", ctypes.c_float),
                ("maxPercentile", ctypes.c_float), ("minPercentile", ctypes.c_float)]


class FloatData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_float))]


class IntData(ctypes.Structure):
    _fields_ = [("length", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_int))]


class ConvInfo(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in ("channels0", "channels1", "kernel0", "kernel1", "stride0",
                                                      "stride1", "dilation0", "dilation1", "groups")]


def ptr(array, ctype):
    return array.ctypes.data_as(ctypes.POINTER(ctype))


def views(scale, offset):
    """FloatData / IntData over caller-owned numpy arrays."""
    return (FloatData(scale.size, ptr(scale, ctypes.c_float)), IntData(offset.size, ptr(offset, ctypes.c_int)))


class Native:
    """The C entry points, plus a few C++ functions by their exported names
    (references are passed as pointers, as the platform's ABI does)."""

    def __init__(self):
        self.lib = ctypes.CDLL(os.environ["KALIBRO_LIB"])
        self.rank = ctypes.CDLL(os.environ["RANKFIT_LIB"])
        self.lib.ArqQuantFloatPython.argtypes = [ctypes.c_void_p, ctypes.c_uint, ArqParam, FloatData, IntData]
        self.lib.ArqQuantDoublePython.argtypes = [ctypes.c_void_p, ctypes.c_uint, ArqParam, FloatData, IntData]
        self.lib.QuantRealDoublePython.argtypes = [ctypes.c_void_p, ctypes.c_uint, FloatData, IntData, ctypes.c_uint,
                                                   ctypes.c_void_p]
        self.lib.NuqQuantPython.argtypes = [ctypes.c_void_p, ctypes.c_uint, NuqParam, FloatData, IntData]
        self.lib.NuqQuantRealPython.argtypes = [ctypes.c_void_p, ctypes.c_uint, FloatData, IntData, ctypes.c_void_p]
        self.nuq_float = self.lib._ZN10VexaCommon9NuqKernelIfEEiPT_jRKNS_8NuqParamERKN4util9FloatDataERKNS6_7IntDataE
        self.ifmr_entry = {
            np.float32: self.lib._ZN10VexaCommon9IfmrQuantEPfjRKNS_9IfmrParamERKN4util9FloatDataERKNS4_7IntDataE,
            np.float64: self.lib._ZN10VexaCommon9IfmrQuantEPdjRKNS_9IfmrParamERKN4util9FloatDataERKNS4_7IntDataE,
        }
        self.dmq = self.lib._ZN10VexaCommon10DMQBalanceERKN4util9FloatDataES3_fjPf
        self.dmq.argtypes = [ctypes.POINTER(FloatData), ctypes.POINTER(FloatData), ctypes.c_float, ctypes.c_uint,
                             ctypes.c_void_p]
        self.rank.GetRank.argtypes = [ctypes.POINTER(ConvInfo), ctypes.c_void_p, ctypes.c_int]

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
