#!/usr/bin/python3
"""End-to-end runs of the ptq_layer example.

Usage: test_ptq_layer.py PATH_TO_PTQ_LAYER

Checks that the record file the example writes parses (by an independent
reader of the canonical text) and holds exactly the factors it prints, that
ARQ weight scales match an independent float32 computation, that .npy input
is read the same whatever the format version, width and byte order, and that
bad input gives one error line, a non-zero exit and no damage to an existing
record file.
"""
import math
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

EXE = None


# ---- .npy writing --------------------------------------------------------

def npy_bytes(values, shape, descr="<f4", version=(1, 0), fortran=False, header_override=None):
    header = header_override or "{'descr': '%s', 'fortran_order': %s, 'shape': (%s), }" % (
        descr, "True" if fortran else "False",
        "".join("%d, " % d for d in shape).rstrip(" ") if len(shape) != 1 else "%d," % shape[0])
    len_size = 2 if version[0] == 1 else 4
    total = 8 + len_size + len(header) + 1
    header += " " * ((64 - total % 64) % 64) + "\n"
    out = b"\x93NUMPY" + bytes(version)
    out += struct.pack("<H" if len_size == 2 else "<I", len(header)) + header.encode("latin1")
    code = descr[0] + ("f" if descr[2] == "4" else "d") if descr[1] == "f" else None
    if code:
        out += b"".join(struct.pack(code, v) for v in values)
    else:  # other dtypes: raw little-endian int32 just to have bytes of the right size
        out += b"".join(struct.pack("<i", int(v)) for v in values)
    return out


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def round_half_away(x):
    return math.floor(x + 0.5) if x >= 0 else -math.floor(-x + 0.5)


# ---- independent reference of ARQ (float weights) ------------------------

def arq_reference(weights, channels, bits, with_offset):
    """Per-channel scale and offset, computed from the definition in float32
    steps (division of float32 values done in double and rounded once, which
    equals the float32 division)."""
    p = float(2 ** (bits - 1))
    pf, mf = f32(p), f32(p - 1.0)
    n = len(weights) // channels
    scales, offsets = [], []
    for c in range(channels):
        block = weights[c * n:(c + 1) * n]
        lo, hi = min(block), max(block)
        if not with_offset:
            v = hi if abs(hi) > abs(lo) else lo
            s = f32(v / mf) if v > 0 else f32(v / -pf)
            if s < 2.0 ** -23:
                s = 1.0
            scales.append(s)
            offsets.append(0)
        else:
            hi2 = hi if hi >= 0 else 0.0
            lo2 = lo if lo <= 0 else 0.0
            rng = f32(hi2 - lo2)
            s = f32(rng / f32(pf + mf))
            if s < 2.0 ** -23:
                s = 1.0
            scales.append(s)
            offsets.append(int(round_half_away(f32(-lo2 / s)) - pf))
    return scales, offsets


# ---- independent reference of the layer output and the shift-bit search ---

def conv_reference(acts, shape, weights, wshape, stride, pad):
    n, ci, h, w = shape
    co, _, kh, kw = wshape
    ho = (h + 2 * pad - kh) // stride + 1
    wo = (w + 2 * pad - kw) // stride + 1
    out = []  # [n][co][ho][wo] flattened, float32 values
    for s_ in range(n):
        for o in range(co):
            for y in range(ho):
                for x in range(wo):
                    acc = 0.0
                    for i in range(ci):
                        for ky in range(kh):
                            for kx in range(kw):
                                iy, ix = y * stride + ky - pad, x * stride + kx - pad
                                if 0 <= iy < h and 0 <= ix < w:
                                    a = acts[((s_ * ci + i) * h + iy) * w + ix]
                                    acc += a * weights[((o * ci + i) * kh + ky) * kw + kx]
                    out.append(f32(acc))
    return out, ho, wo


def shift_bits_reference(out, n, co, plane, scales):
    """Per channel: the values divided by their scale and rounded (float32),
    then for N = 1..16 the sum of squared shift-and-saturate errors, added in
    float32 in element order; the first smallest sum wins."""
    bits = []
    for c in range(co):
        q = [round_half_away(f32(out[(s_ * co + c) * plane + j] / scales[c])) for s_ in range(n) for j in range(plane)]
        sums = []
        for shift in range(1, 17):
            f = 2 ** shift
            acc = 0.0
            for v in q:
                t = min(max(math.floor(f32(v / f)), -32768), 32767)
                acc = f32(acc + float(t * f - v) ** 2)
            sums.append(acc)
        bits.append(1 + sums.index(min(sums)))
    return bits


# ---- reading the record file's canonical text ----------------------------

def parse_records(text):
    """{key: {field: [value texts]}} from the text the record writer produces."""
    records = {}
    lines = text.split("\n")
    assert lines[-1] == "", "record file must end with a line feed"
    i = 0
    while i < len(lines) - 1:
        line = lines[i]
        if line == "prune_record {":
            i += 1
            while lines[i] != "}":
                i += 1
            i += 1
            continue
        assert line == "record {", "unexpected line %r" % line
        m = re.fullmatch(r'  key: "(.*)"', lines[i + 1])
        assert m, "no key line after %r" % line
        key = m.group(1)
        fields = {}
        i += 2
        if lines[i] == "  value {":
            i += 1
            while lines[i] != "  }":
                m = re.fullmatch(r"    (\w+): (.*)", lines[i])
                assert m, "bad value line %r" % lines[i]
                fields.setdefault(m.group(1), []).append(m.group(2))
                i += 1
            i += 1
        assert lines[i] == "}", "record not closed: %r" % lines[i]
        i += 1
        assert key not in records, "duplicate record %s" % key
        records[key] = fields
    return records


# ---- reading what the example prints ---------------------------------------

def parse_output(out):
    result = {"channels": {}}
    section = None
    for line in out.split("\n"):
        if line.startswith("Weight factors"):
            section = "weights"
            continue
        if line.startswith("Activation factors"):
            section = "act"
            continue
        if line and not line.startswith(" "):
            section = None
        if section == "weights":
            m = re.fullmatch(r"\s+(\d+)\s+(\S+)\s+(-?\d+)\s+(\d+)\s+(.+)", line)
            if m:
                result["channels"][int(m.group(1))] = (m.group(2), m.group(3), m.group(4))
        elif section == "act":
            m = re.fullmatch(r"  (scale_d|offset_d)\s+(\S+)", line)
            if m:
                result[m.group(1)] = m.group(2)
        m = re.fullmatch(r"Record file (.*) \((created|updated)\)", line)
        if m:
            result["record_path"] = m.group(1)
            result["record_state"] = m.group(2)
            result["record_text"] = out.split(line + "\n", 1)[1]
    return result


def run(*args, cwd=None):
    return subprocess.run([EXE] + list(args), capture_output=True, text=True, cwd=cwd)


class ExampleTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_ok(self, *args):
        proc = run(*args)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertEqual(proc.stderr, "")
        return parse_output(proc.stdout), proc.stdout

    def check_record_holds_printed(self, printed, record_path, layer, channels, bits=8):
        with open(record_path) as f:
            text = f.read()
        self.assertEqual(printed["record_text"], text)
        self.assertEqual(printed["record_path"], os.path.realpath(record_path))
        fields = parse_records(text)[layer]
        self.assertEqual(fields["scale_d"], [printed["scale_d"]])
        self.assertEqual(fields["offset_d"], [printed["offset_d"]])
        self.assertEqual(fields["dst_type"], ['"INT%d"' % bits])
        self.assertEqual(len(fields["scale_w"]), channels)
        self.assertEqual(len(fields["offset_w"]), channels)
        self.assertEqual(len(fields["shift_bit"]), channels)
        for c, (scale, offset, shift) in printed["channels"].items():
            self.assertEqual(fields["scale_w"][c], scale, "channel %d" % c)
            self.assertEqual(fields["offset_w"][c], offset, "channel %d" % c)
            self.assertEqual(fields["shift_bit"][c], shift, "channel %d" % c)
            self.assertTrue(1 <= int(shift) <= 16)
        return fields

    def test_synthetic_default_writes_the_printed_factors(self):
        record = self.path("r.txt")
        printed, out = self.run_ok("--record", record)
        for heading in ("Post-training quantization of one convolution layer", "Quantization quality",
                        "Time per stage", "  weights       16 x 32 x 3 x 3 [Co, Ci, Kh, Kw], float32, synthetic"):
            self.assertIn(heading, out)
        self.assertEqual(sorted(printed["channels"]), list(range(16)))
        self.assertEqual(printed["record_state"], "created")
        fields = self.check_record_holds_printed(printed, record, "conv1", 16)
        self.assertEqual(fields["offset_w"], ["0"] * 16)  # symmetric by default
        self.assertGreater(float(printed["scale_d"]), 0.0)
        # Deterministic: a second run updates the same record to the same text.
        with open(record) as f:
            first = f.read()
        again, _ = self.run_ok("--record", record)
        self.assertEqual(again["record_state"], "updated")
        with open(record) as f:
            self.assertEqual(f.read(), first)

    def test_npy_inputs_any_encoding_give_the_same_exact_arq_factors(self):
        co, ci, k = 3, 2, 3
        weights = [f32(((i * 37) % 23 - 11) * 0.013 * (1 + i // 18)) for i in range(co * ci * k * k)]
        acts = [f32(max(0.0, ((i * 53) % 41 - 12) * 0.05)) for i in range(6 * ci * 5 * 5)]
        a_path = self.path("a.npy")
        write(a_path, npy_bytes(acts, (6, ci, 5, 5), "<f4"))
        for with_offset in (False, True):
            expect_s, expect_o = arq_reference(weights, co, 8, with_offset)
            for descr, version in (("<f4", (1, 0)), (">f4", (2, 0)), ("<f8", (2, 0)), (">f8", (1, 0))):
                with self.subTest(descr=descr, version=version, with_offset=with_offset):
                    w_path = self.path("w.npy")
                    record = self.path("rec_%s_%d.txt" % (descr[0] == "<", version[0]))
                    write(w_path, npy_bytes(weights, (co, ci, k, k), descr, version))
                    printed, out = self.run_ok("--weights", w_path, "--activations", a_path, "--batches", "3",
                                               "--record", record, "--layer", "convA",
                                               "--with-offset" if with_offset else "--no-offset")
                    self.assertIn("6 x 2 x 5 x 5 [N, Ci, H, W]", out)
                    self.check_record_holds_printed(printed, record, "convA", co)
                    got_s = [f32(float(printed["channels"][c][0])) for c in range(co)]
                    got_o = [int(printed["channels"][c][1]) for c in range(co)]
                    self.assertEqual(got_s, expect_s)
                    self.assertEqual(got_o, expect_o)
                    os.remove(record)

    def test_shift_bits_follow_the_layer_output_with_stride_and_padding(self):
        co, ci, k, n, h = 4, 2, 3, 4, 6
        weights = [f32(((i * 29) % 17 - 5 + 3 * (i // 18)) * 0.02) for i in range(co * ci * k * k)]
        acts = [f32(max(0.0, ((i * 41) % 37 - 6) * 0.07)) for i in range(n * ci * h * h)]
        write(self.path("w.npy"), npy_bytes(weights, (co, ci, k, k)))
        write(self.path("a.npy"), npy_bytes(acts, (n, ci, h, h), ">f8", (2, 0)))
        for algo, stride, pad in (("ifmr", 2, 1), ("hfmg", 1, 0), ("ifmr", 1, 3)):
            with self.subTest(algo=algo, stride=stride, pad=pad):
                record = self.path("r_%s_%d_%d.txt" % (algo, stride, pad))
                printed, out = self.run_ok("--weights", self.path("w.npy"), "--activations", self.path("a.npy"),
                                           "--algo", algo, "--stride", str(stride), "--pad", str(pad),
                                           "--batches", "2", "--record", record)
                self.check_record_holds_printed(printed, record, "conv1", co)
                conv, ho, wo = conv_reference(acts, (n, ci, h, h), weights, (co, ci, k, k), stride, pad)
                self.assertIn("%d x %d x %d x %d [N, Co, Ho, Wo], stride %d, pad %d x %d"
                              % (n, co, ho, wo, stride, pad, pad), out)
                scale_d = f32(float(printed["scale_d"]))
                scales = [f32(scale_d * f32(float(printed["channels"][c][0]))) for c in range(co)]
                expect = shift_bits_reference(conv, n, co, ho * wo, scales)
                self.assertEqual([int(printed["channels"][c][2]) for c in range(co)], expect)
                self.assertGreater(max(expect), 1)  # the data exercises more than the smallest shift

    def test_hfmg_bits_and_an_existing_record_file_with_other_layers(self):
        record = self.path("r.txt")
        other = ('record {\n  key: "fc9"\n  value {\n    scale_d: 0.5\n    offset_d: 3\n  }\n}\n'
                 'prune_record {\n  name: "keep me"\n}\n')
        write(record, other.encode())
        printed, _ = self.run_ok("--record", record, "--algo", "hfmg", "--bits", "4", "--bins", "64",
                                 "--batches", "2")
        self.assertEqual(printed["record_state"], "updated")
        fields = self.check_record_holds_printed(printed, record, "conv1", 16, bits=4)
        with open(record) as f:
            text = f.read()
        records = parse_records(text)
        self.assertEqual(records["fc9"], {"scale_d": ["0.5"], "offset_d": ["3"]})
        self.assertTrue(text.endswith('prune_record {\n  name: "keep me"\n}\n'))
        self.assertTrue(text.startswith('record {\n  key: "fc9"'))
        offset_d = int(fields["offset_d"][0])
        self.assertTrue(-8 <= offset_d <= 7)

    def test_many_channels_and_a_long_record_file_show_their_ends(self):
        co = 20
        weights = [f32(((i * 7) % 13 - 6) * 0.01 * (1 + i // 4)) for i in range(co * 4)]
        write(self.path("w.npy"), npy_bytes(weights, (co, 4, 1, 1)))
        record = self.path("r.txt")
        filler = "".join('record {\n  key: "l%d"\n  value {\n    scale_d: 1\n  }\n}\n' % i for i in range(40))
        write(record, filler.encode())
        proc = run("--weights", self.path("w.npy"), "--record", record)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        printed = parse_output(proc.stdout)
        self.assertEqual(sorted(printed["channels"]), list(range(8)) + list(range(12, 20)))
        self.assertIn("(4 more channels, all in the record file)", proc.stdout)
        with open(record) as f:
            text = f.read()
        records = parse_records(text)
        self.assertEqual(len(records), 41)
        head, block = printed["record_text"].split("\n", 1)
        self.assertEqual(head, "(%d lines; the record of layer conv1:)" % text.count("\n"))
        self.assertTrue(block.startswith('record {\n  key: "conv1"\n') and block.endswith("\n}\n"))
        self.assertEqual(parse_records(block), {"conv1": records["conv1"]})
        expect_s, _ = arq_reference(weights, co, 8, False)
        self.assertEqual([f32(float(v)) for v in records["conv1"]["scale_w"]], expect_s)

    def test_help(self):
        proc = run("--help")
        self.assertEqual(proc.returncode, 0)
        self.assertIn("--weights W.npy", proc.stdout)

    def test_bad_input_gives_one_error_line_and_leaves_the_record_file_alone(self):
        good_w = npy_bytes([0.1] * 36, (2, 2, 3, 3))
        good_a = npy_bytes([0.5] * 2 * 2 * 4 * 4, (2, 2, 4, 4))
        write(self.path("good_w.npy"), good_w)
        write(self.path("good_a.npy"), good_a)
        corrupt = ('record {\n  key: "conv1"\n  value {\n    scale_d: 0.25\n'
                   "    op_data_type: 'INT8'\n  }\n}\n").encode()
        write(self.path("corrupt.txt"), corrupt)
        os.mkdir(self.path("dir.txt"))
        cases = [
            # (name, file contents or None, extra args, exit status, expected text in the error line)
            ("missing.npy", None, ["--weights"], 1, "weights file '%s': No such file or directory"),
            ("int.npy", npy_bytes([1] * 36, (2, 2, 3, 3), "<i4"), ["--weights"], 1,
             "weights file '%s': unsupported dtype '<i4' (expected float32 or float64"),
            ("f16.npy", npy_bytes([], (0,), "<f2"), ["--activations"], 1,
             "activations file '%s': unsupported dtype '<f2'"),
            ("fortran.npy", npy_bytes([0.1] * 36, (2, 2, 3, 3), fortran=True), ["--weights"], 1,
             "Fortran-order array is not supported"),
            ("v3.npy", npy_bytes([0.1] * 36, (2, 2, 3, 3), version=(3, 0)), ["--weights"], 1,
             "unsupported .npy format version 3.0 (supported: 1.0, 2.0)"),
            ("short.npy", npy_bytes([0.1] * 36, (2, 2, 3, 3))[:-4], ["--weights"], 1,
             "truncated data: shape (2, 2, 3, 3) needs 144 bytes, the file holds 140"),
            ("text.npy", b"hello world", ["--weights"], 1, "not a .npy file"),
            ("badhdr.npy", npy_bytes([0.1] * 36, (2, 2, 3, 3),
                                     header_override="{'descr': '<f4', 'fortran_order': False}"),
             ["--weights"], 1, "bad .npy header: header lacks the key 'shape'"),
            ("w2d.npy", npy_bytes([0.1] * 4, (2, 2)), ["--weights"], 1,
             "shape (2 x 2) does not match the layout [Co, Ci, Kh, Kw]"),
            ("nan.npy", npy_bytes([0.1] * 5 + [float("nan")] + [0.1] * 30, (2, 2, 3, 3)), ["--weights"], 1,
             "value nan at flat index 5 is not finite"),
            ("big.npy", npy_bytes([0.1] * 31 + [1e300], (2, 2, 2, 4), "<f8"), ["--activations"], 1,
             "at flat index 31 exceeds float32"),
            ("a3ch.npy", npy_bytes([0.5] * 2 * 3 * 4 * 4, (2, 3, 4, 4)),
             ["--weights", self.path("good_w.npy"), "--activations"], 1,
             "activations have 3 input channels (shape 2 x 3 x 4 x 4) but the weights have 2"),
            (None, None, ["--activations", self.path("good_a.npy"), "--batches", "3"], 1,
             "--batches 3 exceeds the 2 samples"),
            (None, None, ["--record", self.path("corrupt.txt")], 1,
             "record file '%s' is rejected by the record parser (status 14, UNKNOWN_KEY_ERROR"
             % self.path("corrupt.txt")),
            (None, None, ["--record", self.path("dir.txt")], 1, "is not a regular file"),
            (None, None, ["--record", self.path("no/such/dir/r.txt")], 1, "cannot be created"),
            (None, None, ["--bits", "1"], 2, "--bits must be an integer from 2 to 16, not '1'"),
            (None, None, ["--algo", "minmax"], 2, "--algo must be ifmr or hfmg"),
            (None, None, ["--frobnicate"], 2, "unknown option '--frobnicate'"),
            (None, None, ["--layer", "a b"], 2, "layer name 'a b' must be non-empty"),
        ]
        for name, contents, args, status, message in cases:
            with self.subTest(name=name or " ".join(args)):
                args = list(args)
                if name is not None:
                    p = self.path(name)
                    if contents is not None:
                        write(p, contents)
                    args.append(p)
                    if "%s" in message:
                        message = message % p
                if "--record" not in args:
                    args += ["--record", self.path("untouched.txt")]
                proc = run(*args)
                self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
                self.assertEqual(proc.stdout, "")
                lines = proc.stderr.split("\n")
                self.assertEqual(len(lines), 2, proc.stderr)
                self.assertEqual(lines[1], "")
                self.assertTrue(lines[0].startswith("ptq_layer: error: "), lines[0])
                self.assertIn(message, lines[0])
                self.assertFalse(os.path.exists(self.path("untouched.txt")))
        with open(self.path("corrupt.txt"), "rb") as f:
            self.assertEqual(f.read(), corrupt)


if __name__ == "__main__":
    EXE = sys.argv.pop(1)
    unittest.main(verbosity=2)
