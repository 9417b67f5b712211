"""The two libraries loaded through ctypes the way the Python layer loads them,
with the structures their entry points take by value or by address.

The libraries come from KALIBRO_LIB and RANKFIT_LIB (set by CTest) unless a
path is given. Data pointers are declared as void*, so ctypes arrays, string
buffers, numpy addresses (array.ctypes.data) and None all pass."""

import ctypes
import math
import os
import struct
import sys
import tempfile

c_int = ctypes.c_int
c_uint = ctypes.c_uint
c_void_p = ctypes.c_void_p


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


class StdString(ctypes.Structure):
    """The library's string object on this platform (GNU C++ library, C++11
    ABI): {char* data; size_t length; 16 bytes of inline buffer or capacity}.
    The entry points only read it."""
    _fields_ = [("data", ctypes.c_void_p), ("length", ctypes.c_size_t), ("capacity", ctypes.c_size_t),
                ("unused", ctypes.c_size_t)]


def array_views(scale, offset):
    """FloatData / IntData over caller-owned numpy arrays (float32, int32)."""
    return (FloatData(scale.size, scale.ctypes.data_as(ctypes.POINTER(ctypes.c_float))),
            IntData(offset.size, offset.ctypes.data_as(ctypes.POINTER(ctypes.c_int))))


def std_string(text):
    raw = text.encode()
    buf = ctypes.create_string_buffer(raw, len(raw) + 1)
    s = StdString(ctypes.addressof(buf), len(raw), len(raw), 0)
    s.keep = buf
    return s


# C++ functions called by their exported names (references are passed as
# pointers, as the platform's ABI does).
IFMR_QUANT_FLOAT = "_ZN10VexaCommon9IfmrQuantEPfjRKNS_9IfmrParamERKN4util9FloatDataERKNS4_7IntDataE"
IFMR_QUANT_DOUBLE = "_ZN10VexaCommon9IfmrQuantEPdjRKNS_9IfmrParamERKN4util9FloatDataERKNS4_7IntDataE"
NUQ_KERNEL_FLOAT = "_ZN10VexaCommon9NuqKernelIfEEiPT_jRKNS_8NuqParamERKN4util9FloatDataERKNS6_7IntDataE"
DMQ_BALANCE = "_ZN10VexaCommon10DMQBalanceERKN4util9FloatDataES3_fjPf"


# Status codes the tests expect.
BAD_PARAMETERS_ERROR = -65530
OPEN_FILE_ERROR = -65529
RECORD_FILE_ERROR = -65528
NUMERICAL_ERROR = -65519


def f32(x):
    """x rounded to float, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_away(x):
    """Rounding half away from zero."""
    r = math.floor(abs(x))
    if abs(x) - r >= 0.5:
        r += 1
    return math.copysign(r, x)


def _declare(fn, *argtypes):
    fn.argtypes = list(argtypes)
    fn.restype = c_int


def load_kalibro(path=None):
    """libkalibro with its Python entry points declared."""
    lib = ctypes.CDLL(path or os.environ["KALIBRO_LIB"])
    for name in ("ArqQuantFloatPython", "ArqQuantDoublePython"):
        _declare(getattr(lib, name), c_void_p, c_uint, ArqParam, FloatData, IntData)
    _declare(lib.QuantRealDoublePython, c_void_p, c_uint, FloatData, IntData, c_uint, c_void_p)
    _declare(lib.NuqQuantPython, c_void_p, c_uint, NuqParam, FloatData, IntData)
    _declare(lib.NuqQuantRealPython, c_void_p, c_uint, FloatData, IntData, c_void_p)
    views = [ctypes.POINTER(StdString), ctypes.POINTER(StdString), ctypes.POINTER(FloatData),
             ctypes.POINTER(IntData)]
    _declare(lib.RecordScaleOffset, *views, c_int)
    _declare(lib.RecordScaleOffsetWeight, *views)
    _declare(getattr(lib, DMQ_BALANCE), ctypes.POINTER(FloatData), ctypes.POINTER(FloatData), ctypes.c_float, c_uint,
             c_void_p)
    return lib


def load_rankfit(path=None):
    """librankfit with its entry points declared."""
    lib = ctypes.CDLL(path or os.environ["RANKFIT_LIB"])
    _declare(lib.GetRank, ctypes.POINTER(ConvInfo), c_void_p, c_int)
    _declare(lib.FastFilterConv, ctypes.POINTER(ConvInfo))
    return lib


_LIBC = ctypes.CDLL(None)


def capture_stdout(fn):
    """Runs fn with the process's fd 1 redirected; returns (result, text)."""
    sys.stdout.flush()
    saved = os.dup(1)
    with tempfile.TemporaryFile() as tmp:
        os.dup2(tmp.fileno(), 1)
        try:
            result = fn()
            _LIBC.fflush(None)
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        tmp.seek(0)
        return result, tmp.read().decode()


class Checks:
    """Collects failed expectations, so that one run reports all of them."""

    def __init__(self):
        self.failures = []

    def expect(self, cond, what):
        if not cond:
            self.failures.append(what)

    def report(self, name):
        """Prints the failures or a pass line; returns the exit status."""
        sys.stdout.flush()
        if self.failures:
            for f in self.failures:
                print("FAIL:", f)
            return 1
        print(name + ": all checks passed")
        return 0
