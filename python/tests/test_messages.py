"""Message lines without touching standard output, and calls from several
threads at once: each call gets the lines it caused and no others; what other
threads and processes write is neither delayed, captured nor reinterpreted."""

import ast
import os
import pickle
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import kalibro
from conftest import assert_lines, line_pattern

LONG = np.random.default_rng(0).standard_normal((8, 40000))
SMALL = np.ones((2, 4), np.float32)
RANK_WARNING = line_pattern("WARNING", "EstimateRanks",
                            "Warning: estimate rank is 0, please check if pretrained weight is correct.")


class LongCall:
    """A long nuq on another thread, inside the library once the block is entered."""

    def __init__(self):
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        try:
            self.result = kalibro.nuq(LONG, 16, num_steps=2)
        except BaseException as e:  # reported by the test, not lost in the thread
            self.error = e

    def running(self):
        return self.thread.is_alive()

    def __enter__(self):
        self.thread.start()
        time.sleep(0.1)  # past the argument checks, into the native call
        assert self.running()
        return self

    def __exit__(self, *exc):
        self.thread.join()


NAN_ARQ_LINES = [("CheckArqParams", "Exist NaN in input data, cannot do ARQ quantize."),
                 ("ArqQuant", "CheckArqQuantParams failed.")]


def nan_arq_error():
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.arq(np.array([np.nan], np.float32))
    return info.value


def test_writes_of_other_threads_reach_descriptor_1_during_the_call(capfd):
    with LongCall() as call:
        os.write(1, b"from this thread\n")
        seen = capfd.readouterr().out
        overlapped = call.running()
    assert overlapped and seen == "from this thread\n"
    assert capfd.readouterr().out == ""  # not passed on a second time after the call
    assert call.error is None and len(call.result) == 4


def test_failed_calls_keep_their_own_lines_and_nothing_else(capfd):
    stop = threading.Event()
    nuq_errors = []

    def noise():
        while not stop.is_set():
            os.write(1, b"[ERROR][noise][1] not from the library\n")

    def failing_nuq():
        bad = np.array([[1.0, np.inf]], np.float32)
        while not stop.is_set():
            try:
                kalibro.nuq(bad, 2)
            except kalibro.KalibroError as e:
                nuq_errors.append(e)

    others = [threading.Thread(target=noise), threading.Thread(target=failing_nuq)]
    for t in others:
        t.start()
    try:
        arq_errors = [nan_arq_error() for _ in range(300)]
    finally:
        stop.set()
        for t in others:
            t.join()
    for e in arq_errors:
        assert_lines(e, NAN_ARQ_LINES)
    assert nuq_errors
    for e in nuq_errors:
        assert_lines(e, [("CheckNuqQuantParams", "The data contains invalid values!"),
                         ("NuqCalibrationCpuKernel", "Check NUQ parameters failed!")])
    assert set(capfd.readouterr().out.splitlines()) == {"[ERROR][noise][1] not from the library"}


def test_only_a_calls_own_warning_lines_become_kalibro_warnings(capfd):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with LongCall():
            os.write(1, b"[WARNING][other][1] written by another thread\n")
            assert kalibro.get_rank(np.zeros(192), (64, 128), (3, 3)) == 32
    ours = [w for w in caught if issubclass(w.category, kalibro.KalibroWarning)]
    assert len(ours) == 1 and RANK_WARNING.fullmatch(str(ours[0].message))
    assert capfd.readouterr().out == "[WARNING][other][1] written by another thread\n"


def test_bytes_that_are_not_utf8_never_fail_a_call(capfdbinary, tmp_path):
    with LongCall() as call:
        os.write(1, "café\n".encode("latin-1"))
    assert call.error is None and len(call.result) == 4
    assert capfdbinary.readouterr().out == b"caf\xe9\n"
    # The call's own text: a file name that is not UTF-8.
    missing = os.fsencode(tmp_path) + b"/r\xe9cord.txt"
    with pytest.raises(kalibro.KalibroError) as info:
        kalibro.write_activation_factors(missing, "conv1", 0.5, 0)
    assert info.value.context == f"record file '{os.fsdecode(tmp_path)}/r\ufffdcord.txt', layer 'conv1'"


def test_a_short_call_is_not_held_behind_a_long_one():
    with LongCall() as call:
        kalibro.arq(SMALL)
        nan_arq_error()
        overlapped = call.running()
    assert overlapped


def wait_for(pid, seconds):
    """The child's exit status, or None (and the child killed) after `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return None


def test_a_process_forked_during_a_call_can_call_the_library():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads running
        with LongCall():
            pid = os.fork()
            if pid == 0:
                try:
                    _, scale, _ = kalibro.arq(SMALL)
                    e = nan_arq_error()
                    os._exit(0 if scale.shape == (2,) and len(e.lines) == 2 else 1)
                finally:
                    os._exit(2)
            status = wait_for(pid, 60)
    assert status == 0


def test_a_subprocess_started_during_a_call_writes_to_descriptor_1(capfd):
    with LongCall() as call:
        subprocess.run(["/bin/sh", "-c", "echo from the child"], check=True)
        seen = capfd.readouterr().out
        overlapped = call.running()
    assert overlapped and seen == "from the child\n"


CLOSED_STDOUT = """
import os, sys
import numpy as np
import kalibro
os.close(1)
try:
    kalibro.arq(np.array([np.nan], np.float32))
except kalibro.KalibroError as e:
    lines = e.lines
kalibro.arq(np.ones((2, 4), np.float32))
try:
    os.fstat(1)
    closed = False
except OSError:
    closed = True
sys.stderr.write(repr((closed, lines)))
sys.stderr.flush()
os._exit(0)
"""


def test_with_standard_output_closed_no_descriptor_is_opened_and_lines_arrive():
    done = subprocess.run([sys.executable, "-c", CLOSED_STDOUT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    closed, lines = ast.literal_eval(done.stderr.strip().splitlines()[-1])
    assert closed
    assert [line.split("]")[0] + "]" + line.split("]", 3)[3] for line in lines] == [
        "[ERROR] Exist NaN in input data, cannot do ARQ quantize.", "[ERROR] CheckArqQuantParams failed."]


RECORD_CALLS = {
    "read_records": lambda p: kalibro.read_records(p),
    "write_activation_factors": lambda p: kalibro.write_activation_factors(p, "conv1", 0.5, 3),
    "write_weight_factors": lambda p: kalibro.write_weight_factors(p, "conv1", np.ones(2, np.float32),
                                                                   np.zeros(2, np.int32)),
    "write_shift_bits": lambda p: kalibro.write_shift_bits(p, "conv1", np.ones(2, np.int32)),
    "write_nuq_record": lambda p: kalibro.write_nuq_record(p, "conv1", np.ones(2, np.float32), np.zeros(2, np.int32),
                                                           np.arange(4, dtype=np.int32)),
    "write_balance_factors": lambda p: kalibro.write_balance_factors(p, "conv1", np.ones(2, np.float32)),
}


@pytest.mark.parametrize("name", sorted(RECORD_CALLS))
@pytest.mark.parametrize("text,status,code", [(None, "RECORD_PATH_ERROR", 5),
                                              ('record {\n  key: a"b\n}\n', "INVALID_DATA_ERROR", 13)],
                         ids=["missing", "unwritable-key"])
def test_record_errors_name_the_file_and_the_layer(tmp_path, name, text, status, code):
    path = tmp_path / "record.txt"
    if text is not None:
        path.write_text(text)
    with pytest.raises(kalibro.KalibroError) as info:
        RECORD_CALLS[name](path)
    e = info.value
    context = f"record file '{path}'" + ("" if name == "read_records" else ", layer 'conv1'")
    assert (e.function, e.status, e.code, e.lines, e.message, e.context) == (name, status, code, [], "", context)
    assert str(e) == f"{name} ({context}): {status} ({code})"
    assert text is None or path.read_text() == text


def test_errors_pickle_with_every_field():
    errors = [nan_arq_error(), kalibro.KalibroError("write_shift_bits", 5, "", "record file 'r.txt', layer 'fc'"),
              kalibro.KalibroError("read_records", 13, b"[ERROR][f][1] caf\xe9\n", "record file 'r.txt'")]
    assert errors[2].lines == ["[ERROR][f][1] caf\ufffd"]
    for e in errors:
        back = pickle.loads(pickle.dumps(e))
        fields = ("function", "status", "code", "lines", "message", "context")
        assert [getattr(back, f) for f in fields] == [getattr(e, f) for f in fields]
        assert str(back) == str(e)
    assert errors[0].context == "" and str(errors[0]).startswith("arq: BAD_PARAMETERS_ERROR (-65530): [ERROR][")
