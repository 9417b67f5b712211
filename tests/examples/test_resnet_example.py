"""ResNet-18 from the hub through kalibro.onnx and the example, on a few bundled
photographs: the QDQ model runs on ONNX Runtime's int8 kernels and holds
exactly kalibro's factors, which the record file holds too; agreement with the
fp32 model stays above a floor; bad input gives the example's error line."""

import os
import subprocess
import sys

import numpy as np
import pytest

onnx = pytest.importorskip("onnx", reason="the ONNX examples need the onnx package")
ort = pytest.importorskip("onnxruntime", reason="the ONNX examples need the onnxruntime package")
pytest.importorskip("PIL", reason="the ONNX examples read photographs with Pillow")
kalibro = pytest.importorskip("kalibro", reason="the Python package is not built (KALIBRO_BUILD_PYTHON=OFF)")
from kalibro.onnx import quantize  # noqa: E402

import photos  # noqa: E402
import resnet  # noqa: E402

pytestmark = pytest.mark.hub
EXAMPLE = os.path.join(os.path.dirname(photos.__file__), "quantize_resnet.py")
CALIBRATION, EVALUATION = 16, 32


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    work = tmp_path_factory.mktemp("resnet")
    # The photographs of the Python packages alone: no Debian package needed.
    try:
        paths = photos.manifest_paths(debian=False)
    except ValueError as error:
        pytest.skip(str(error))
    fp32 = str(work / "fp32.onnx")
    prep = resnet.export(resnet.DEFAULT_MODEL, fp32)
    cal_paths, eval_paths = photos.split(paths)
    calibration = [{"input": c[None]} for c in photos.calibration_crops(cal_paths, CALIBRATION, prep, 0)]
    crops = photos.evaluation_crops(eval_paths, EVALUATION, prep, 0)
    out, record = str(work / "int8.onnx"), str(work / "record.txt")
    report = quantize(fp32, calibration, out, record=record, progress=False)
    return {"work": work, "fp32": fp32, "out": out, "record": record, "report": report, "crops": crops,
            "prep": prep, "paths": paths}


def run(s, crops):
    return np.concatenate([s.run(None, {"input": crops[i : i + 16]})[0] for i in range(0, len(crops), 16)])


def test_pretrained_classes_of_obvious_photographs(model):
    # The fp32 export and the pretrained preprocessing together: a cat, a cup
    # of espresso and a rocket land among their ImageNet classes.
    s = ort.InferenceSession(model["fp32"], providers=["CPUExecutionProvider"])
    expected = {"chelsea.png": {281, 282, 283, 284, 285}, "coffee.png": {504, 967, 968},
                "rocket.jpg": {657, 744, 812}}
    for path in model["paths"]:
        name = os.path.basename(path)
        if name in expected:
            x = photos.centre_crop(photos.open_rgb(path), model["prep"])[None]
            top5 = set(resnet.top_k(s.run(None, {"input": x})[0])[0].tolist())
            assert top5 & expected[name], (name, top5)


def test_int8_kernels_in_the_optimized_graph(model, tmp_path):
    options = ort.SessionOptions()
    options.optimized_model_filepath = str(tmp_path / "optimized.onnx")
    ort.InferenceSession(model["out"], options, providers=["CPUExecutionProvider"])
    ops = [n.op_type for n in onnx.load(options.optimized_model_filepath).graph.node]
    assert ops.count("QLinearConv") == 20 and ops.count("QGemm") == 1
    assert "Conv" not in ops and "Gemm" not in ops


def _initializers(m):
    return {i.name: onnx.numpy_helper.to_array(i) for i in m.graph.initializer}


def test_qdq_factors_equal_kalibros_and_the_record_file(model):
    m = onnx.load(model["out"])
    inits = _initializers(m)
    report, records = model["report"], kalibro.read_records(model["record"])
    assert sorted(records) == sorted(report.quantized_nodes) and len(records) == 21
    producer = {o: n for n in m.graph.node for o in n.output}
    # Every activation QuantizeLinear carries kalibro's scale and offset + 128.
    quantizers = [n for n in m.graph.node if n.op_type == "QuantizeLinear"]
    assert sorted(n.input[0] for n in quantizers) == sorted(report.activation_factors)
    for n in quantizers:
        scale, offset = report.activation_factors[n.input[0]]
        assert inits[n.input[1]].dtype == np.float32 and inits[n.input[1]] == np.float32(scale)
        assert inits[n.input[2]].dtype == np.uint8 and int(inits[n.input[2]]) == offset + 128
    for node in m.graph.node:
        if node.name not in records:
            continue
        rec = records[node.name]
        act = producer[node.input[0]]
        assert act.op_type == "DequantizeLinear"
        assert inits[act.input[1]].tobytes() == np.float32(rec["scale_d"]).tobytes()
        assert int(inits[act.input[2]]) == rec["offset_d"] + 128
        wdq = producer[node.input[1]]
        w_scale, w_zero = inits[wdq.input[1]], inits[wdq.input[2]]
        assert inits[wdq.input[0]].dtype == np.int8 and w_zero.dtype == np.int8
        assert w_scale.tobytes() == rec["scale_w"].astype(np.float32).tobytes()
        assert np.array_equal(w_zero.astype(np.int64), rec["offset_w"])
        bdq = producer[node.input[2]]
        assert inits[bdq.input[0]].dtype == np.int32
        assert inits[bdq.input[1]].tobytes() == (np.float32(rec["scale_d"]) * w_scale).astype(np.float32).tobytes()
        assert len(rec["shift_bit"]) == len(w_scale)


def test_agreement_with_fp32_above_the_floor(model):
    ref = run(ort.InferenceSession(model["fp32"], providers=["CPUExecutionProvider"]), model["crops"])
    q = run(ort.InferenceSession(model["out"], providers=["CPUExecutionProvider"]), model["crops"])
    top1 = np.mean(np.argmax(q, 1) == np.argmax(ref, 1))
    top5 = np.mean(np.any(resnet.top_k(q) == np.argmax(ref, 1)[:, None], axis=1))
    sqnr = 10 * np.log10(np.sum(ref.astype(np.float64) ** 2) / np.sum((q - ref).astype(np.float64) ** 2))
    # Measured on these 36 crops: top-1 0.806 (29 of 36), top-5 1.0, 29.7 dB;
    # on 520 crops with 128 calibration images 0.81, 0.99, 28.8 dB, and
    # ONNX Runtime's MinMax 25.8 dB. The floors leave a few crops of slack;
    # one wrong scale or zero point, or 4-bit weights, fall to 11-15 dB.
    assert top1 >= 0.7 and top5 >= 0.95 and sqnr >= 25, (top1, top5, sqnr)


def example(*args, cwd):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(kalibro.__file__))))
    return subprocess.run([sys.executable, EXAMPLE, *args], capture_output=True, text=True, cwd=cwd, env=env)


@pytest.mark.parametrize(
    "files, message",
    [
        ({"a.jpg": b"not a picture", "b.jpg": None}, "image '{d}/a.jpg' cannot be read: "),
        ({"one.png": None}, "--images: '{d}' needs at least 2 photographs"),
        (None, "--images: '{d}' is not a folder"),
    ],
)
def test_example_bad_images(model, tmp_path, files, message):
    folder = tmp_path / "photos"
    if files is not None:
        folder.mkdir()
        good = open(model["paths"][0], "rb").read()
        for name, data in files.items():
            (folder / name).write_bytes(good if data is None else data)
    r = example("--images", str(folder), "--out", str(tmp_path / "out"), cwd=tmp_path)
    assert r.returncode == 1 and r.stdout == ""
    lines = r.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("quantize_resnet.py: error: " + message.format(d=folder)), r.stderr
    assert not (tmp_path / "out").exists()


def test_example_end_to_end_writes_the_model_and_record(model):
    work, folder = model["work"] / "example", model["work"] / "photos"
    folder.mkdir()
    for i, path in enumerate(model["paths"]):  # the manifest's order, kept by the names
        os.symlink(path, folder / f"{i:02d}_{os.path.basename(path)}")
    r = example("--images", str(folder), "--rows", "kalibro", "--calibration", str(CALIBRATION),
                "--evaluation", str(EVALUATION), "--out", str(work), cwd=model["work"])
    assert r.returncode == 0, r.stderr
    rows = [line.split(" | ")[0].strip() for line in r.stdout.splitlines() if " | " in line]
    assert rows == ["configuration", "fp32", "kalibro W8 ARQ / A8 HFMG"]
    assert "holds 1 QGemm, 7 QLinearAdd, 20 QLinearConv (0 Conv, 0 Gemm left in float)" in r.stdout
    record = work / "resnet_record.txt"
    assert f"record file: {record}" in r.stdout
    # The same calibration crops give the same factors as quantize() above.
    assert kalibro.read_records(str(record)).keys() == kalibro.read_records(model["record"]).keys()
    for name, rec in kalibro.read_records(str(record)).items():
        assert rec["scale_d"] == kalibro.read_records(model["record"])[name]["scale_d"]
