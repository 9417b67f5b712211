"""The record patch C entry points called the way the Python layer calls them:
ctypes, every argument by address, the two strings as the library's string
object (ctypes_lib.StdString). Expected file texts are written out by hand."""

import ctypes
import os
import re
import sys
import tempfile

from ctypes_lib import BAD_PARAMETERS_ERROR, Checks, FloatData, IntData, OPEN_FILE_ERROR, RECORD_FILE_ERROR, capture_stdout, load_kalibro, std_string

SUCCESS = 0


HEAD = 'record {\n  key: "conv1"\n  value {\n'
TAIL = '    dst_type: "INT8"\n  }\n}\nrecord {\n  key: "fc"\n  value {\n    scale_d: 0.5\n  }\n}\n'
BASE = HEAD + TAIL


def main():
    lib = load_kalibro()
    checks = Checks()
    expect = checks.expect

    work = tempfile.mkdtemp(prefix="kalibro_patch_ctypes_")
    path = os.path.join(work, "record.txt")

    def call(entry, record_file, layer, scales, offsets, *rest):
        """Runs one entry point; returns its status and the lines it printed."""
        scale = (ctypes.c_float * max(len(scales), 1))(*scales)
        offset = (ctypes.c_int * max(len(offsets), 1))(*offsets)
        s = FloatData(len(scales), scale)
        o = IntData(len(offsets), offset)
        f, l = std_string(record_file), std_string(layer)
        return capture_stdout(lambda: entry(ctypes.byref(f), ctypes.byref(l), ctypes.byref(s), ctypes.byref(o), *rest))

    def masked(lines):
        return re.sub(r"\]\[-?[0-9]+\] ", "][N] ", lines)

    def write(text):
        with open(path, "w") as f:
            f.write(text)

    def read():
        with open(path) as f:
            return f.read()

    ok = '[INFO][RecordScaleOffsetKernel][N] Write scale_d and offset_d to "conv1" success.\n'
    cases = [
        ("scale 0.1, offset 3", lib.RecordScaleOffset, path, "conv1", [0.1], [3], (0,), SUCCESS,
         HEAD + "    scale_d: 0.1000000015\n    offset_d: 3\n" + TAIL, ok),
        ("data type 10", lib.RecordScaleOffset, path, "conv1", [0.5, 7.0], [-1, 7], (10,), SUCCESS,
         HEAD + "    scale_d: 0.5\n    offset_d: -1\n    op_data_type: 'FLOAT16'\n" + TAIL, ok),
        ("weight uses element 0", lib.RecordScaleOffsetWeight, path, "conv1", [0.25, 2.0, 3.0], [4, 5, 6], (),
         SUCCESS, HEAD + "    scale_w: 0.25\n    offset_w: 4\n" + TAIL, ok),
        ("missing layer", lib.RecordScaleOffset, path, "conv9", [1.0], [0], (0,), RECORD_FILE_ERROR, BASE,
         '[ERROR][RecordScaleOffsetData][N] Cannot find "conv9" in record file.\n'
         '[ERROR][RecordScaleOffsetKernel][N] Write scale_d and offset_d to "conv9" failed.\n'),
        ("empty scale view", lib.RecordScaleOffset, path, "conv1", [], [0], (0,), BAD_PARAMETERS_ERROR, BASE,
         "[ERROR][RecordScaleOffset][N] Empty scale or offset view.\n"),
        ("empty offset view", lib.RecordScaleOffsetWeight, path, "conv1", [1.0], [], (), BAD_PARAMETERS_ERROR, BASE,
         "[ERROR][RecordScaleOffsetWeight][N] Empty scale or offset view.\n"),
        ("path of 4097 bytes", lib.RecordScaleOffset, "/" * 4097, "conv1", [1.0], [0], (0,), OPEN_FILE_ERROR, BASE,
         "[ERROR][RecordScaleOffsetKernel][N] Invalid record file path.\n"),
    ]
    for what, entry, record_file, layer, scales, offsets, rest, status, after, lines in cases:
        write(BASE)
        ret, got = call(entry, record_file, layer, scales, offsets, *rest)
        expect(ret == status, "%s: status %d" % (what, ret))
        expect(masked(got) == lines, "%s: lines %r" % (what, got))
        expect(read() == after, "%s: file %r" % (what, read()))

    # A second patch replaces the first: one scale_d line, the new value.
    write(BASE)
    call(lib.RecordScaleOffset, path, "conv1", [0.1], [3], 0)
    ret, _ = call(lib.RecordScaleOffset, path, "conv1", [2.0], [-8], 0)
    expect(ret == SUCCESS and read() == HEAD + "    scale_d: 2\n    offset_d: -8\n" + TAIL,
           "second patch: %r" % read())

    for name in os.listdir(work):
        os.remove(os.path.join(work, name))
    os.rmdir(work)
    return checks.report("record patch ctypes")


if __name__ == "__main__":
    sys.exit(main())
