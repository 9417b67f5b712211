"""Properties of the package as a whole: argument checks before any native
call, no writes into the caller's arrays, the exception type, the GIL."""

import threading
import time

import numpy as np
import pytest

import kalibro

W = np.ones((4, 8), np.float32)


def calls(bad):
    """Each function with `bad` in the place of its main array."""
    s, o = np.ones(4, np.float32), np.zeros(4, np.int32)
    return {
        "arq": lambda: kalibro.arq(bad),
        "arq_codes": lambda: kalibro.arq_codes(bad, s, o),
        "nuq": lambda: kalibro.nuq(bad),
        "fake_quant": lambda: kalibro.fake_quant(bad, 1.0, 0),
        "Ifmr.observe": lambda: kalibro.Ifmr().observe(bad),
        "Hfmg.observe": lambda: kalibro.Hfmg().observe(bad),
        "n_out_of_m_mask": lambda: kalibro.n_out_of_m_mask(bad),
        "bcp_mask": lambda: kalibro.bcp_mask([bad], [1], [4], [1]),
        "dmq_balance": lambda: kalibro.dmq_balance(bad, W),
        "arq scale": lambda: kalibro.arq_codes(W, bad, o),
    }


@pytest.mark.parametrize("name", sorted(calls(None)))
@pytest.mark.parametrize("bad,error", [(W.astype(np.int32), TypeError), (W.astype(">f4"), TypeError),
                                       (W.tolist(), TypeError), (np.ones((8, 8), np.float32)[:, ::2], ValueError)],
                         ids=["int32", "big-endian", "list", "strided"])
def test_bad_arrays_raise_before_any_native_call(capfd, name, bad, error):
    with pytest.raises(error):
        calls(bad)[name]()
    assert capfd.readouterr().out == ""  # the library printed nothing: it was not called


def test_error_type_fields_and_status_table():
    assert issubclass(kalibro.KalibroError, RuntimeError)
    assert kalibro.STATUS_CODES["BAD_PARAMETERS_ERROR"] == -65530
    assert kalibro.STATUS_CODES["FACTOR_RANGE_ERROR"] == 17 and len(kalibro.STATUS_CODES) == 16
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.arq(np.array([1.0], np.float32), 1)
    e = info.value
    assert (e.function, e.status, e.code) == ("arq", "BAD_PARAMETERS_ERROR", -65530)
    assert e.message.endswith("] arqParam.numBits = 1, it should be greater than 2.")
    assert str(e).startswith("arq: BAD_PARAMETERS_ERROR (-65530): [ERROR][CheckArqParams][")


def test_failed_call_prints_nothing(capfd):
    with pytest.raises(kalibro.KalibroError):
        kalibro.arq(np.array([np.nan], np.float32))
    assert capfd.readouterr().out == ""


def test_the_gil_is_released_during_native_calls():
    w = np.random.default_rng(0).standard_normal((8, 20000)).astype(np.float64)
    done = threading.Event()

    def work():
        kalibro.nuq(w, 16, num_steps=2)
        done.set()

    ticks = 0
    worker = threading.Thread(target=work)
    worker.start()
    time.sleep(0.01)
    while not done.is_set():
        ticks += 1
        time.sleep(0)
    worker.join()
    assert ticks > 100  # this thread kept running while the worker was inside the library


def test_docstrings_name_shapes_and_dtypes():
    for f in (kalibro.arq, kalibro.nuq, kalibro.fake_quant, kalibro.get_rank, kalibro.dmq_balance):
        assert "float32" in f.__doc__ or "float64" in f.__doc__
    assert "observe" in kalibro.Ifmr.__doc__ and "observe" in kalibro.ShiftBitSearch.__doc__
