"""The language-model example's pieces on the real distilgpt2, on a few
windows of real text: the ONNX export against an independent float64 forward
pass, DMQ balancing alone (no quantization) against the unbalanced model, the
balance factors in the record file against the balanced graph, and DMQ's
effect on W8A8 perplexity.

Needs the model from the hub (marker "hub"), Debian's python3-doc for the
text, and onnx, onnxruntime, tokenizers, huggingface_hub and safetensors.
"""

import math
import os
import sys

import numpy as np
import pytest

for _module in ("onnx", "onnxruntime", "tokenizers", "huggingface_hub", "safetensors"):
    pytest.importorskip(_module, reason=f"the GPT example needs {_module}")
pytest.importorskip("kalibro.onnx", reason="the kalibro package is not built (KALIBRO_BUILD_PYTHON=OFF)")

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples", "model"))
import quantize_gpt as gpt  # noqa: E402

import kalibro  # noqa: E402
from kalibro.onnx import quantize  # noqa: E402

pytestmark = pytest.mark.hub

SEQ_LEN = 64
CALIBRATION_WINDOWS = 8
EVAL_WINDOWS = 8


@pytest.fixture(scope="module")
def setup(tmp_path_factory):
    for section in ("tutorial", "howto"):
        if not os.path.isdir(os.path.join(gpt.DEFAULT_TEXT, section)):
            pytest.skip(f"no {gpt.DEFAULT_TEXT}/{section} (Debian's python3-doc)")
    import onnx

    config, weights = gpt.load_hub_model(gpt.DEFAULT_MODEL)
    tokenizer = gpt.load_tokenizer(gpt.DEFAULT_MODEL)
    calibration = gpt.token_windows(tokenizer, gpt.read_prose(gpt.DEFAULT_TEXT, "tutorial"), SEQ_LEN,
                                    CALIBRATION_WINDOWS, "calibration")
    evaluation = gpt.token_windows(tokenizer, gpt.read_prose(gpt.DEFAULT_TEXT, "howto"), SEQ_LEN,
                                   EVAL_WINDOWS, "evaluation")
    work = tmp_path_factory.mktemp("gpt")
    fp32 = str(work / "fp32.onnx")
    onnx.save(gpt.build_onnx(config, weights, SEQ_LEN), fp32)
    return dict(config=config, weights=weights, calibration=[{gpt.INPUT: w[None]} for w in calibration],
                evaluation=evaluation, fp32=fp32, work=work)


def logits_of(path, ids):
    (out,) = gpt.session(path).run([gpt.OUTPUT], {gpt.INPUT: ids})
    return out


# ---- an independent forward pass, float64 -----------------------------------

def reference_logits(config, w, ids):
    """GPT-2 written out from its definition in float64, from the checkpoint's
    tensors: no ONNX involved."""
    heads, width = config["n_head"], config["n_embd"]
    d = width // heads
    eps = config["layer_norm_epsilon"]
    f = {k: v.astype(np.float64) for k, v in w.items() if k.endswith(("weight", "bias"))}

    def ln(x, p):
        mu = x.mean(-1, keepdims=True)
        var = ((x - mu) ** 2).mean(-1, keepdims=True)
        return (x - mu) / np.sqrt(var + eps) * f[p + ".weight"] + f[p + ".bias"]

    t = ids.shape[1]
    x = f["wte.weight"][ids] + f["wpe.weight"][:t]
    mask = np.tril(np.ones((t, t), dtype=bool))
    for i in range(config["n_layer"]):
        p = f"h.{i}."
        qkv = ln(x, p + "ln_1") @ f[p + "attn.c_attn.weight"] + f[p + "attn.c_attn.bias"]
        q, k, v = (a.reshape(a.shape[0], t, heads, d).transpose(0, 2, 1, 3) for a in np.split(qkv, 3, axis=-1))
        s = np.where(mask, q @ k.transpose(0, 1, 3, 2) / math.sqrt(d), -np.inf)
        s = np.exp(s - s.max(-1, keepdims=True))
        ctx = (s / s.sum(-1, keepdims=True)) @ v
        ctx = ctx.transpose(0, 2, 1, 3).reshape(x.shape)
        x = x + ctx @ f[p + "attn.c_proj.weight"] + f[p + "attn.c_proj.bias"]
        h = ln(x, p + "ln_2") @ f[p + "mlp.c_fc.weight"] + f[p + "mlp.c_fc.bias"]
        h = 0.5 * h * (1.0 + np.tanh(math.sqrt(2.0 / math.pi) * (h + 0.044715 * h ** 3)))
        x = x + h @ f[p + "mlp.c_proj.weight"] + f[p + "mlp.c_proj.bias"]
    return ln(x, "ln_f") @ f["wte.weight"].T


def test_export_matches_float64_forward_and_perplexity_is_that_of_distilgpt2(setup):
    ids = setup["evaluation"][:2]
    got = logits_of(setup["fp32"], ids).astype(np.float64)
    want = reference_logits(setup["config"], setup["weights"], ids)
    # float32 rounding through six blocks: about 1e-6 of the largest logit
    # (1.1e-4 of 133 measured); a wrong op shows up as whole units.
    assert np.abs(got - want).max() <= 1e-5 * np.abs(want).max()
    assert (got.argmax(-1) == want.argmax(-1)).all()
    # distilgpt2 on English prose at short context: a few tens.
    assert 20.0 < gpt.perplexity(setup["fp32"], setup["evaluation"]) < 100.0


# ---- DMQ balancing on the real model ---------------------------------------

@pytest.fixture(scope="module")
def balanced(setup):
    """The balanced fp32 model (nothing quantized), its report and record."""
    out = str(setup["work"] / "balanced.onnx")
    record = str(setup["work"] / "balanced_record.txt")
    report = quantize(setup["fp32"], setup["calibration"], out, weights=None, activations=None, balance="dmq",
                      op_types=("MatMul",), shift_bits=False, progress=False, record=record)
    return dict(path=out, record=record, report=report)


def test_balancing_alone_changes_only_rounding(setup, balanced):
    ids = setup["evaluation"]
    want = reference_logits(setup["config"], setup["weights"], ids)
    plain = logits_of(setup["fp32"], ids).astype(np.float64)
    got = logits_of(balanced["path"], ids).astype(np.float64)
    # x / f times f w is x w up to float32 rounding of the division, the
    # product and the LayerNorm parameters (a few ulp per term): the balanced
    # model must stay as close to the float64 forward pass as the plain fp32
    # model is, give or take a factor of rounding noise. A factor applied on
    # one side only would move logits by whole units.
    plain_error = np.abs(plain - want).max()
    assert np.abs(got - want).max() <= 4 * plain_error
    assert np.abs(got - plain).max() <= 4 * plain_error
    assert (got.argmax(-1) == plain.argmax(-1)).mean() >= 0.999


def test_record_factors_are_those_the_balanced_graph_holds(setup, balanced):
    import onnx
    from onnx import numpy_helper

    report = balanced["report"]
    records = kalibro.read_records(balanced["record"])
    original = onnx.load(setup["fp32"])
    model = onnx.load(balanced["path"])
    before = {i.name: numpy_helper.to_array(i) for i in original.graph.initializer}
    after = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    producers = {o: n for n in model.graph.node for o in n.output}
    nodes = {n.name: n for n in model.graph.node}
    # Every linear layer of every block, and the LM head.
    assert sorted(report.balance_factors) == sorted(
        [f"h.{i}.{p}" for i in range(6) for p in ("attn.c_attn", "attn.c_proj", "mlp.c_fc", "mlp.c_proj")]
        + ["lm_head"])
    how = {}
    for name, f in report.balance_factors.items():
        assert f.dtype == np.float32 and np.isfinite(f).all() and (f > 0).all()
        assert np.array_equal(np.asarray(records[name]["tensor_balance_factor"], np.float32), f), name
        node = nodes[name]
        # The weight's input channels (rows of a [in, out] MatMul weight) times f.
        w = before[name + ".weight"]
        assert np.array_equal(after[node.input[1]], (w * f[:, None]).astype(np.float32)), name
        producer = producers[node.input[0]]
        if producer.op_type == "LayerNormalization":
            ln = producer.name
            assert np.array_equal(after[producer.input[1]], (before[ln + ".weight"] / f).astype(np.float32)), name
            assert np.array_equal(after[producer.input[2]], (before[ln + ".bias"] / f).astype(np.float32)), name
            how[name.split(".")[-1] if name != "lm_head" else name] = "LayerNorm"
        else:
            assert producer.op_type == "Mul", name
            assert np.array_equal(after[producer.input[1]], (np.float32(1) / f).astype(np.float32)), name
            how[name.split(".")[-1]] = "Mul"
    # The inputs of c_attn, c_fc and the LM head come straight from a LayerNorm.
    assert how == {"c_attn": "LayerNorm", "c_fc": "LayerNorm", "lm_head": "LayerNorm", "c_proj": "Mul"}


def test_dmq_lowers_w8a8_perplexity(setup):
    ppl = {}
    for balance in (None, "dmq"):
        out = str(setup["work"] / f"w8a8_{balance}.onnx")
        quantize(setup["fp32"], setup["calibration"], out, weights="arq", activations="hfmg", balance=balance,
                 op_types=("MatMul",), shift_bits=False, progress=False)
        ppl[balance] = gpt.perplexity(out, setup["evaluation"])
    assert ppl["dmq"] < ppl[None], ppl
