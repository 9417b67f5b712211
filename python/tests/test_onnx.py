"""kalibro.onnx on small graphs: the QDQ model ONNX Runtime runs, factors equal
to kalibro's own (and the record file's) bit for bit, and bad input."""

import os
import subprocess
import sys

import numpy as np
import pytest

import kalibro

onnx = pytest.importorskip("onnx")
ort = pytest.importorskip("onnxruntime")
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import kalibro.onnx as konnx  # noqa: E402
from kalibro.onnx import _calibrate  # noqa: E402


def _model(nodes, inputs, outputs, inits):
    graph = helper.make_graph(nodes, "g", inputs, outputs, inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model


def _init(rng, name, *shape, s=0.3):
    return numpy_helper.from_array((rng.standard_normal(shape) * s).astype(np.float32), name)


def cnn(channels=8, classes=10):
    """conv1 -> relu -> conv2 -> +skip -> relu -> pool -> fc: a residual block."""
    rng = np.random.default_rng(0)
    inits = [
        _init(rng, "w1", channels, 3, 3, 3),
        _init(rng, "b1", channels, s=0.1),
        _init(rng, "w2", channels, channels, 3, 3, s=0.2),
        _init(rng, "b2", channels, s=0.1),
        _init(rng, "wf", classes, channels),
        _init(rng, "bf", classes, s=0.1),
    ]
    nodes = [
        helper.make_node("Conv", ["x", "w1", "b1"], ["c1"], name="conv1", pads=[1, 1, 1, 1]),
        helper.make_node("Relu", ["c1"], ["r1"], name="relu1"),
        helper.make_node("Conv", ["r1", "w2", "b2"], ["c2"], name="conv2", pads=[1, 1, 1, 1]),
        helper.make_node("Add", ["c2", "r1"], ["a2"], name="add"),
        helper.make_node("Relu", ["a2"], ["r2"], name="relu2"),
        helper.make_node("GlobalAveragePool", ["r2"], ["p"], name="pool"),
        helper.make_node("Flatten", ["p"], ["f"], name="flatten"),
        helper.make_node("Gemm", ["f", "wf", "bf"], ["y"], name="fc", transB=1),
    ]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", classes])
    return _model(nodes, [x], [y], inits)


def mlp():
    """MatMul with a constant weight, Gemm with transB=0, and a MatMul of two inputs."""
    rng = np.random.default_rng(1)
    inits = [_init(rng, "W1", 16, 32), _init(rng, "W2", 32, 8), _init(rng, "B2", 8)]
    nodes = [
        helper.make_node("MatMul", ["x", "W1"], ["h"], name="mm1"),
        helper.make_node("Relu", ["h"], ["hr"], name="act"),
        helper.make_node("Gemm", ["hr", "W2", "B2"], ["y"], name="gemm"),
        helper.make_node("MatMul", ["x", "x2"], ["z"], name="dyn"),
    ]
    inputs = [
        helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 16]),
        helper.make_tensor_value_info("x2", TensorProto.FLOAT, [16, 4]),
    ]
    outputs = [
        helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 8]),
        helper.make_tensor_value_info("z", TensorProto.FLOAT, ["N", 4]),
    ]
    return _model(nodes, inputs, outputs, inits)


def cnn_feeds(n=6, seed=1, batch=2):
    rng = np.random.default_rng(seed)
    return [{"x": rng.random((batch, 3, 8, 8), dtype=np.float32)} for _ in range(n)]


def mlp_feeds(n=5, seed=2):
    rng = np.random.default_rng(seed)
    return [
        {"x": rng.standard_normal((4, 16)).astype(np.float32), "x2": rng.standard_normal((16, 4)).astype(np.float32)}
        for _ in range(n)
    ]


@pytest.fixture
def cnn_path(tmp_path):
    path = tmp_path / "cnn.onnx"
    onnx.save(cnn(), str(path))
    return path


def _initializers(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


def _op_types_after_optimization(path, tmp_path):
    options = ort.SessionOptions()
    options.optimized_model_filepath = str(tmp_path / "optimized.onnx")
    options.log_severity_level = 3
    ort.InferenceSession(str(path), options, providers=["CPUExecutionProvider"])
    return {n.op_type for n in onnx.load(options.optimized_model_filepath).graph.node}


def _intermediate(model, feeds, names):
    """The named tensors of the fp32 model, per batch, from a session of our own."""
    exposed = onnx.ModelProto()
    exposed.CopyFrom(model)
    for name in names:
        exposed.graph.output.append(helper.make_empty_tensor_value_info(name))
    session = ort.InferenceSession(exposed.SerializeToString(), providers=["CPUExecutionProvider"])
    return [dict(zip(names, session.run(names, f))) for f in feeds]


def _sqnr(ref, test):
    return 10 * np.log10(np.sum(ref.astype(np.float64) ** 2) / np.sum((ref.astype(np.float64) - test) ** 2))


def test_cnn_becomes_int8_kernels_with_kalibros_factors(cnn_path, tmp_path):
    feeds = cnn_feeds()
    out, record = tmp_path / "q.onnx", tmp_path / "record.txt"
    report = konnx.quantize(cnn_path, feeds, out, record=record, progress=False)
    assert report.quantized_nodes == ["conv1", "conv2", "fc"] and report.skipped_nodes == []
    assert report.batches == 6
    ops = _op_types_after_optimization(out, tmp_path)
    assert {"QLinearConv", "QGemm"} <= ops and "Conv" not in ops and "Gemm" not in ops

    # Every calibrated tensor: the input of each node and the tensor after it
    # (after the ReLU for conv1, before the Add for conv2; fc's output is the
    # graph output and stays float).
    assert list(report.activation_factors) == ["x", "r1", "c2", "f"]
    inter = _intermediate(cnn(), feeds, ["r1", "c2", "f"])
    for name in report.activation_factors:
        h = kalibro.Hfmg()
        for f, i in zip(feeds, inter):
            h.observe(np.ascontiguousarray(f["x"] if name == "x" else i[name]))
        assert report.activation_factors[name] == (h.scale, h.offset), name

    q = onnx.load(str(out))
    inits = _initializers(q)
    records = kalibro.read_records(record)
    assert list(records) == ["conv1", "conv2", "fc"]
    for name, (scale, offset) in report.activation_factors.items():
        assert inits[f"{name}_scale"].dtype == np.float32 and inits[f"{name}_scale"] == np.float32(scale)
        assert inits[f"{name}_zero_point"].dtype == np.uint8 and int(inits[f"{name}_zero_point"]) == offset + 128
    fp32 = _initializers(cnn())
    for node, weight, bias, source in (("conv1", "w1", "b1", "x"), ("conv2", "w2", "b2", "r1"), ("fc", "wf", "bf", "f")):
        rec = records[node]
        assert np.float32(rec["scale_d"]) == inits[f"{source}_scale"] and rec["offset_d"] + 128 == inits[f"{source}_zero_point"]
        w_scale = inits[f"{node}_weight_scale"]
        _, scale, offset = kalibro.arq(fp32[weight], 8)
        assert w_scale.tobytes() == scale.tobytes() == rec["scale_w"].tobytes()
        assert inits[f"{node}_weight_zero_point"].dtype == np.int8 and not inits[f"{node}_weight_zero_point"].any()
        assert rec["offset_w"].tolist() == [0] * len(scale)
        assert inits[f"{node}_weight_quantized"].tobytes() == kalibro.arq_codes(fp32[weight], scale, offset).tobytes()
        # int32 bias on the product of the two scales, rounded half away from zero
        bias_scale = np.float32(rec["scale_d"]) * scale
        assert inits[f"{node}_bias_scale"].tobytes() == bias_scale.tobytes()
        ratio = fp32[bias].astype(np.float64) / bias_scale.astype(np.float64)
        assert inits[f"{node}_bias_quantized"].tolist() == (np.sign(ratio) * np.floor(np.abs(ratio) + 0.5)).astype(int).tolist()
        assert "float" not in {str(numpy_helper.to_array(i).dtype) for i in q.graph.initializer if i.name == weight}
        assert rec["shift_bit"].tolist() == report.shift_bits[node].tolist()

    # Shift bits: the same search over the same outputs, scale = input x weight scale.
    outs = _intermediate(cnn(), feeds, ["c1", "c2", "y"])
    for node, tensor, layout in (("conv1", "c1", "NCHW"), ("conv2", "c2", "NCHW"), ("fc", "y", "NHWC")):
        source = {"conv1": "x", "conv2": "r1", "fc": "f"}[node]
        search = kalibro.ShiftBitSearch(np.float32(report.activation_factors[source][0]) * records[node]["scale_w"], layout=layout)
        for o in outs:
            search.observe(np.ascontiguousarray(o[tensor]))
        assert report.shift_bits[node].tolist() == search.shift_bits.tolist(), node

    session = ort.InferenceSession(str(out), providers=["CPUExecutionProvider"])
    reference = ort.InferenceSession(cnn().SerializeToString(), providers=["CPUExecutionProvider"])
    test = cnn_feeds(4, seed=9)
    assert _sqnr(np.concatenate([reference.run(None, f)[0] for f in test]),
                 np.concatenate([session.run(None, f)[0] for f in test])) > 25


def test_linear_layers_and_a_matmul_without_constant_weight(tmp_path):
    path, out, record = tmp_path / "mlp.onnx", tmp_path / "q.onnx", tmp_path / "r.txt"
    onnx.save(mlp(), str(path))
    report = konnx.quantize(path, mlp_feeds(), out, record=record, progress=False)
    assert report.quantized_nodes == ["mm1", "gemm"]
    assert report.skipped_nodes == [("dyn", "its weight is not a constant")]
    ops = _op_types_after_optimization(out, tmp_path)
    assert {"QLinearMatMul", "QGemm"} <= ops and "MatMul" in ops  # dyn stays float
    inits = _initializers(onnx.load(str(out)))
    fp32 = _initializers(mlp())
    # (in, out) weights: one scale per output column, DequantizeLinear on axis 1
    _, scale, offset = kalibro.arq(np.ascontiguousarray(fp32["W1"].T), 8)
    assert inits["mm1_weight_scale"].tobytes() == scale.tobytes()
    assert inits["mm1_weight_quantized"].tobytes() == np.ascontiguousarray(
        kalibro.arq_codes(np.ascontiguousarray(fp32["W1"].T), scale, offset).T).tobytes()
    records = kalibro.read_records(record)
    assert "shift_bit" not in records["mm1"] and len(records["gemm"]["shift_bit"]) == 8


def test_nuq_sparse_and_ifmr(cnn_path, tmp_path):
    out, record = tmp_path / "q.onnx", tmp_path / "r.txt"
    feeds = cnn_feeds()
    report = konnx.quantize(cnn_path, feeds, out, weights="nuq", weight_bits=4, n_out_of_m=(2, 4),
                            activations="ifmr", record=record, progress=False)
    inits = _initializers(onnx.load(str(out)))
    records = kalibro.read_records(record)
    for node in report.quantized_nodes:
        codes = inits[f"{node}_weight_quantized"]
        levels = records[node]["cluster"]
        assert len(levels) == 16 and set(np.unique(codes)) <= set(levels.tolist())
        assert records[node]["cluster"].tolist() == report.clusters[node].tolist()
    # 2:4 along the input channels of conv2 (8 of them): at most 2 of each 4 survive
    w2 = inits["conv2_weight_quantized"].reshape(8, 2, 4, 9)
    assert ((w2 != 0).sum(axis=2) <= 2).all()
    assert report.values_kept == sum(f["x"].size for f in feeds) + 2 * 6 * 2 * 8 * 8 * 8 + 6 * 2 * 8
    assert any(n.startswith("IFMR keeps every value it observes") for n in report.notes)
    ifmr = kalibro.Ifmr()
    for f in feeds:
        ifmr.observe(f["x"])
    assert report.activation_factors["x"] == (ifmr.scale, ifmr.offset)


class Reader:
    """An ONNX Runtime style data reader."""

    def __init__(self, feeds):
        self.feeds, self.i = feeds, 0

    def get_next(self):
        self.i += 1
        return self.feeds[self.i - 1] if self.i <= len(self.feeds) else None

    def rewind(self):
        self.i = 0


@pytest.mark.parametrize("make, kept", [
    (lambda f: Reader(f), False),
    (lambda f: iter(f), True),
    (lambda f: (x for x in f), True),
])
def test_calibration_sources_give_the_same_factors(cnn_path, tmp_path, make, kept):
    feeds = cnn_feeds()
    base = konnx.quantize(cnn_path, feeds, tmp_path / "a.onnx", progress=False)
    other = konnx.quantize(cnn_path, make(feeds), tmp_path / "b.onnx", progress=False)
    assert other.activation_factors == base.activation_factors
    assert {k: v.tolist() for k, v in other.shift_bits.items()} == {k: v.tolist() for k, v in base.shift_bits.items()}
    assert any("one-shot" in n for n in other.notes) == kept
    assert (tmp_path / "a.onnx").read_bytes() == (tmp_path / "b.onnx").read_bytes()


def test_existing_record_keeps_its_other_layers(cnn_path, tmp_path):
    record = tmp_path / "r.txt"
    record.write_text("")
    kalibro.write_activation_factors(record, "other", 0.5, 3)
    os.chmod(record, 0o640)
    konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "q.onnx", record=record, progress=False)
    records = kalibro.read_records(record)
    assert list(records) == ["other", "conv1", "conv2", "fc"] and records["other"]["offset_d"] == 3
    assert os.stat(record).st_mode & 0o777 == 0o640


def test_progress_goes_to_standard_error_only(cnn_path, tmp_path, capfd):
    konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "q.onnx", progress=True)
    captured = capfd.readouterr()
    assert captured.out == ""
    assert "kalibro.onnx: calibrated: batch 6 of 6" in captured.err
    konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "q.onnx", progress=False)
    assert capfd.readouterr() == ("", "")


def _bad_model_file(tmp_path):
    path = tmp_path / "bad.onnx"
    path.write_bytes(b"\x08\x07 this is no model")
    return path


def _relu_only(tmp_path):
    path = tmp_path / "relu.onnx"
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 3, 8, 8])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 3, 8, 8])
    onnx.save(_model([helper.make_node("Relu", ["x"], ["y"], name="r")], [x], [y], []), str(path))
    return path


def _sqrt_first(tmp_path):
    """sqrt of the input before conv1: a negative input makes a NaN activation."""
    model = cnn()
    model.graph.node.insert(0, helper.make_node("Sqrt", ["x"], ["xs"], name="sqrt"))
    model.graph.node[1].input[0] = "xs"
    path = tmp_path / "sqrt.onnx"
    onnx.save(model, str(path))
    return path


def _negative_feeds():
    feeds = cnn_feeds(3)
    feeds[1]["x"][0, 0, 2, 3] = -1.0
    return feeds


def _nan_feeds():
    feeds = cnn_feeds(3)
    feeds[2]["x"][1, 2, 0, 5] = np.inf
    return feeds


BAD = [
    ("not onnx", lambda p: _bad_model_file(p), cnn_feeds, {}, ValueError, "is not an ONNX model"),
    ("no node", lambda p: _relu_only(p), cnn_feeds, {},
     ValueError, "has no node to quantize (types Conv, Gemm, MatMul)"),
    ("empty", None, lambda: [], {}, ValueError, "the calibration set is empty"),
    ("names", None, lambda: [{"input": np.zeros((1, 3, 8, 8), np.float32)}], {}, ValueError,
     "calibration batch 0 does not match the model's inputs ('x'): missing 'x'; unknown 'input'"),
    ("shape", None, lambda: [{"x": np.zeros((1, 3, 9, 8), np.float32)}], {}, ValueError,
     "calibration batch 0: input 'x' has shape (1, 3, 9, 8), the model takes (N, 3, 8, 8)"),
    ("dtype", None, lambda: [{"x": np.zeros((1, 3, 8, 8))}], {}, ValueError,
     "calibration batch 0: input 'x' is float64, the model takes float32"),
    ("feed inf", None, _nan_feeds, {}, ValueError, "calibration batch 2: input 'x' holds inf at index [1, 2, 0, 5]"),
    ("nan activation", lambda p: _sqrt_first(p), _negative_feeds, {}, ValueError,
     "calibration batch 1: tensor 'xs' holds nan at index [0, 0, 2, 3]"),
    ("not a dict", None, lambda: [np.zeros((1, 3, 8, 8), np.float32)], {}, TypeError,
     "calibration batch 0 is ndarray, not a dict of input arrays"),
    ("one feed", None, lambda: {"x": np.zeros((1, 3, 8, 8), np.float32)}, {}, TypeError,
     "calibration must be an iterable of feeds (dicts of arrays), not one feed"),
    ("weights", None, cnn_feeds, {"weights": "ulq"}, ValueError, "weights must be 'arq', 'nuq' or None, not 'ulq'"),
    ("bits", None, cnn_feeds, {"weight_bits": 9}, ValueError, "weight_bits must be an integer in [2, 8]"),
    ("act bits", None, cnn_feeds, {"activation_bits": 4}, ValueError, "activation_bits must be 8"),
    ("op types", None, cnn_feeds, {"op_types": ("Conv", "LSTM")}, ValueError, "op_types must name some of"),
    ("n:m", None, cnn_feeds, {"n_out_of_m": (4, 2)}, ValueError, "n_out_of_m must satisfy 1 <= n <= m"),
    ("balance", None, cnn_feeds, {"balance": "smooth"}, ValueError, "balance must be None or 'dmq', not 'smooth'"),
    ("strength", None, cnn_feeds, {"balance": "dmq", "migration_strength": 0.9}, ValueError,
     "migration_strength must be a number in [0.2, 0.8], not 0.9"),
    ("float only", None, cnn_feeds, {"weights": None}, ValueError,
     "weights=None (float weights) needs activations=None"),
    ("nothing", None, cnn_feeds, {"weights": None, "activations": None}, ValueError,
     "weights=None and activations=None without balance='dmq' leave nothing to do"),
]


@pytest.mark.parametrize("case, model, feeds, kwargs, error, message", BAD, ids=[b[0] for b in BAD])
def test_bad_input_writes_nothing(tmp_path, cnn_path, case, model, feeds, kwargs, error, message):
    path = model(tmp_path) if model else cnn_path
    record = tmp_path / "r.txt"
    record.write_text("")
    kalibro.write_activation_factors(record, "kept", 0.25, 1)
    before = record.read_bytes()
    listing = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as info:
        konnx.quantize(path, feeds(), tmp_path / "q.onnx", record=record, progress=False, **kwargs)
    assert message in str(info.value)
    assert record.read_bytes() == before and sorted(os.listdir(tmp_path)) == listing


def test_bad_paths_write_nothing(tmp_path, cnn_path):
    with pytest.raises(ValueError, match="folder .* does not exist"):
        konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "missing" / "q.onnx", progress=False)
    record = tmp_path / "r.txt"
    text = 'record {\n  key: "l"\n  value {\n    op_data_type: \'INT8\'\n  }\n}\n'
    record.write_text(text)
    with pytest.raises(ValueError, match=r"r.txt': the record parser rejects it \(UNKNOWN_KEY_ERROR\)$"):
        konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "q.onnx", record=record, progress=False)
    assert record.read_text() == text and sorted(os.listdir(tmp_path)) == ["cnn.onnx", "r.txt"]
    with pytest.raises(ValueError, match="model .* does not exist"):
        konnx.quantize(tmp_path / "none.onnx", cnn_feeds(), tmp_path / "q.onnx", progress=False)


def test_a_histogram_bin_never_wraps(cnn_path, tmp_path, monkeypatch):
    # r1 holds 1024 values a batch, about half of them the exact zeros of its ReLU
    monkeypatch.setattr(_calibrate, "HFMG_BIN_LIMIT", 1500)
    with pytest.raises(ValueError) as info:
        konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "q.onnx", progress=False)
    assert str(info.value).startswith("tensor 'r1': batch 1 could push an HFMG histogram bin past 1500 values "
                                      "(its fullest bin holds 5")
    assert os.listdir(tmp_path) == ["cnn.onnx"]


def test_skip_and_renamed_nodes(tmp_path):
    model = cnn()
    model.graph.node[0].name = 'conv "one"'
    model.graph.node[2].name = ""
    path = tmp_path / "m.onnx"
    onnx.save(model, str(path))
    report = konnx.quantize(path, cnn_feeds(), tmp_path / "q.onnx", skip=["fc"], progress=False)
    assert report.quantized_nodes == ["conv__one_", "Conv_2"]
    assert report.skipped_nodes == [("fc", "skipped by request")]
    assert "'conv \"one\"' -> 'conv__one_'" in report.notes[0]


def _cli(*args, cwd):
    env = dict(os.environ)
    # the package under test, wherever it was imported from
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(kalibro.__file__)))
    env["PYTHONPATH"] = os.pathsep.join([package_root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
    return subprocess.run([sys.executable, "-m", "kalibro.onnx", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=env)


def test_command_line(cnn_path, tmp_path):
    feeds = np.concatenate([f["x"] for f in cnn_feeds()])
    np.savez(tmp_path / "feeds.npz", x=feeds)
    out, record = tmp_path / "q.onnx", tmp_path / "r.txt"
    run = _cli("quantize", cnn_path, out, "--npz", tmp_path / "feeds.npz", "--batch-size", "2", "--record", record,
               "--quiet", cwd=tmp_path)
    assert run.returncode == 0 and run.stderr == "" and "quantized     3 nodes" in run.stdout
    konnx.quantize(cnn_path, cnn_feeds(), tmp_path / "api.onnx", progress=False)
    assert out.read_bytes() == (tmp_path / "api.onnx").read_bytes()
    assert list(kalibro.read_records(record)) == ["conv1", "conv2", "fc"]

    (tmp_path / "photos").mkdir()
    (tmp_path / "photos" / "broken.jpg").write_bytes(b"no jpeg at all")
    cases = [
        (["quantize", tmp_path / "none.onnx", out, "--npz", tmp_path / "feeds.npz"], 1,
         f"kalibro.onnx: error: model '{tmp_path / 'none.onnx'}' does not exist\n"),
        (["quantize", cnn_path, out, "--npz", tmp_path / "nothing.npz"], 1,
         f"kalibro.onnx: error: npz file '{tmp_path / 'nothing.npz'}' does not exist\n"),
        (["quantize", cnn_path, out, "--images", tmp_path / "photos", "--quiet"], 1, None),
        (["quantize", cnn_path, out, "--images", tmp_path / "none"], 1,
         f"kalibro.onnx: error: image folder '{tmp_path / 'none'}' does not exist\n"),
        (["quantize", cnn_path, out], 2, None),
        (["quantize", cnn_path, out, "--npz", "f.npz", "--n-out-of-m", "2-4"], 2, None),
    ]
    for args, status, stderr in cases:
        before = out.read_bytes()
        run = _cli(*args, cwd=tmp_path)
        assert run.returncode == status, (args, run.stderr)
        assert run.stdout == "" and out.read_bytes() == before
        if stderr is not None:
            assert run.stderr == stderr
        elif status == 1:
            assert run.stderr.startswith("kalibro.onnx: error: ") and run.stderr.count("\n") == 1, run.stderr


def test_without_shift_bits_one_pass_and_nothing_kept(cnn_path, tmp_path):
    record = tmp_path / "r.txt"
    report = konnx.quantize(cnn_path, (f for f in cnn_feeds()), tmp_path / "q.onnx", record=record,
                            shift_bits=False, progress=False)
    assert report.shift_bits == {} and report.shift_bit_seconds == 0.0 and report.notes == []
    assert all("shift_bit" not in r for r in kalibro.read_records(record).values())


def block():
    """LayerNorm -> two MatMuls on its output (shared factors, folded into the
    LayerNorm) -> add -> relu -> MatMul (a Mul inserted). A few channels of
    the LayerNorm's scale are large: the outlier channels DMQ is for."""
    rng = np.random.default_rng(3)
    gamma = np.ones(16, np.float32)
    gamma[[2, 11]] = 100.0
    inits = [
        numpy_helper.from_array(gamma, "gamma"),
        numpy_helper.from_array((rng.standard_normal(16) * 0.1).astype(np.float32), "beta"),
        _init(rng, "Wq", 16, 16),
        _init(rng, "Wk", 16, 16),
        _init(rng, "Wo", 16, 8),
    ]
    nodes = [
        helper.make_node("LayerNormalization", ["x", "gamma", "beta"], ["h"], name="ln", axis=-1),
        helper.make_node("MatMul", ["h", "Wq"], ["q"], name="mm_q"),
        helper.make_node("MatMul", ["h", "Wk"], ["k"], name="mm_k"),
        helper.make_node("Add", ["q", "k"], ["s"], name="add"),
        helper.make_node("Relu", ["s"], ["r"], name="relu"),
        helper.make_node("MatMul", ["r", "Wo"], ["y"], name="mm_o"),
    ]
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 6, 16])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", 6, 8])
    return _model(nodes, [x], [y], inits)


def block_feeds(n=6, seed=4):
    rng = np.random.default_rng(seed)
    return [{"x": rng.standard_normal((2, 6, 16)).astype(np.float32)} for _ in range(n)]


@pytest.fixture
def block_path(tmp_path):
    path = tmp_path / "block.onnx"
    onnx.save(block(), str(path))
    return path


def _run(path, feeds):
    session = ort.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    return np.concatenate([session.run(None, f)[0] for f in feeds])


def test_dmq_alone_changes_nothing_but_rounding(block_path, tmp_path):
    feeds = block_feeds()
    out, record = tmp_path / "balanced.onnx", tmp_path / "r.txt"
    report = konnx.quantize(block_path, feeds, out, weights=None, activations=None, balance="dmq",
                            record=record, progress=False)
    assert report.balanced == {"mm_q": "folded into LayerNormalization 'ln'", "mm_k": "folded into LayerNormalization 'ln'",
                               "mm_o": "a Mul by 1 / factor inserted"}
    # The factors, worked out from the fp32 model's own tensors.
    fp32 = _initializers(block())
    inter = _intermediate(block(), feeds, ["h", "r"])
    for nodes, tensor, weights in ((("mm_q", "mm_k"), "h", ["Wq", "Wk"]), (("mm_o",), "r", ["Wo"])):
        maximum = np.max([np.abs(i[tensor]).reshape(-1, 16).max(axis=0) for i in inter], axis=0)
        expected = kalibro.dmq_balance(np.ascontiguousarray(maximum.reshape(16, 1)),
                                       np.ascontiguousarray(np.concatenate([fp32[w] for w in weights], axis=1)), 0.5)
        for node in nodes:
            assert report.balance_factors[node].tobytes() == expected.tobytes(), node
    records = kalibro.read_records(record)
    assert sorted(records) == ["mm_k", "mm_o", "mm_q"]
    q = _initializers(onnx.load(str(out)))
    f_h, f_r = report.balance_factors["mm_q"], report.balance_factors["mm_o"]
    for node in records:
        assert records[node]["tensor_balance_factor"].tobytes() == report.balance_factors[node].tobytes()
        assert set(records[node]) == {"tensor_balance_factor"}
    assert q["ln_balanced_scale"].tobytes() == (fp32["gamma"] / f_h).tobytes()
    assert q["ln_balanced_bias"].tobytes() == (fp32["beta"] / f_h).tobytes()
    assert q["r_balance_reciprocal"].tobytes() == (np.float32(1) / f_r).tobytes()
    assert q["mm_q_balanced_weight"].tobytes() == (fp32["Wq"] * f_h[:, None]).tobytes()
    assert q["mm_o_balanced_weight"].tobytes() == (fp32["Wo"] * f_r[:, None]).tobytes()
    # Balancing alone: each product changes by a few float32 roundings.
    ref, got = _run(block_path, feeds), _run(out, feeds)
    assert np.abs(got - ref).max() <= 1e-5 * np.abs(ref).max()


def test_dmq_helps_outlier_channels(block_path, tmp_path):
    feeds, test = block_feeds(), block_feeds(4, seed=8)
    ref = _run(block_path, test)
    plain = konnx.quantize(block_path, feeds, tmp_path / "plain.onnx", progress=False)
    balanced = konnx.quantize(block_path, feeds, tmp_path / "dmq.onnx", balance="dmq", progress=False)
    assert plain.quantized_nodes == balanced.quantized_nodes == ["mm_q", "mm_k", "mm_o"]
    assert "h" in balanced.activation_factors and "r_balanced" in balanced.activation_factors
    # measured: 26.3 dB balanced against 23.8 dB plain
    assert _sqnr(ref, _run(tmp_path / "dmq.onnx", test)) > _sqnr(ref, _run(tmp_path / "plain.onnx", test)) + 1.5
    # int8 inputs, float outputs: the products before the Add are not rounded to 8 bits
    ops = _op_types_after_optimization(tmp_path / "dmq.onnx", tmp_path)
    assert "MatMulIntegerToFloat" in ops and "MatMul" not in ops
    assert list(balanced.activation_factors) == ["h", "r_balanced"]


def test_refused_factors_leave_the_layer_unbalanced(tmp_path):
    model = block()
    for init in model.graph.initializer:
        w = numpy_helper.to_array(init).copy()
        if init.name == "Wq":
            w[:, 5] *= 1e8  # channel 5 of mm_o's input near 1e8 ...
        elif init.name == "Wo":
            w[5, :] = 2e-7  # ... its weights just above FLT_EPSILON: a factor above 1 / FLT_EPSILON
        init.CopyFrom(numpy_helper.from_array(w, init.name))
    path = tmp_path / "m.onnx"
    onnx.save(model, str(path))
    feeds = block_feeds()
    report = konnx.quantize(path, feeds, tmp_path / "q.onnx", balance="dmq", record=tmp_path / "r.txt", progress=False)
    assert sorted(report.balance_factors) == ["mm_k", "mm_q"]
    assert [n for n in report.notes if n.startswith("mm_o: not balanced: ")] == [
        n for n in report.notes if "tensor balance factor out of range[FLT_EPSILON, 1/FLT_EPSILON]" in n]
    assert len([n for n in report.notes if n.startswith("mm_o: not balanced: ")]) == 1
    assert "tensor_balance_factor" not in kalibro.read_records(tmp_path / "r.txt")["mm_o"]


def test_weight_only(block_path, tmp_path):
    record = tmp_path / "r.txt"
    report = konnx.quantize(block_path, None, tmp_path / "q.onnx", weights="nuq", weight_bits=4, activations=None,
                            record=record, progress=False)
    q = onnx.load(str(tmp_path / "q.onnx"))
    assert "QuantizeLinear" not in {n.op_type for n in q.graph.node}
    assert report.activation_factors == {} and report.batches == 0
    records = kalibro.read_records(record)
    assert set(records["mm_o"]) == {"scale_w", "offset_w", "cluster"}
    assert _sqnr(_run(block_path, block_feeds()), _run(tmp_path / "q.onnx", block_feeds())) > 15


def test_an_old_opset_is_converted(tmp_path):
    model = cnn()
    model.opset_import[0].version = 11
    path = tmp_path / "old.onnx"
    onnx.save(model, str(path))
    report = konnx.quantize(path, cnn_feeds(), tmp_path / "q.onnx", progress=False)
    assert report.notes == ["the model was converted from opset 11 to opset 13"]
    q = onnx.load(str(tmp_path / "q.onnx"))
    assert [o.version for o in q.opset_import if o.domain == ""] == [13]
    assert {"QLinearConv", "QGemm"} <= _op_types_after_optimization(tmp_path / "q.onnx", tmp_path)
