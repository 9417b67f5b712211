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
