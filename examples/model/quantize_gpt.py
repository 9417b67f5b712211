#!/usr/bin/env python3
"""Post-training quantization of a pretrained language model with kalibro.onnx.

distilgpt2 (loaded by name from the Hugging Face hub: config.json,
model.safetensors, tokenizer.json) is written out as an fp32 ONNX graph built
here with onnx.helper: fixed sequence length, no cache, every linear layer a
MatMul with a constant 2-D weight (the LM head reads its own transposed copy
of the token embedding). The graph is quantized in several configurations and
each result is measured by its perplexity on English prose that ships with
Debian: the paragraphs of the Python documentation's HOWTO pages (package
python3-doc; code blocks left out), while calibration windows come from its
tutorial pages, so the two sets share no document.

Rows: fp32; kalibro W8 ARQ / A8 HFMG without and with DMQ balancing; W8 / A8
IFMR with DMQ; ONNX Runtime's quantize_static with MinMax and Percentile on
the same feeds and the same nodes; 4-bit ARQ and 16-level NUQ weights with
float activations. Everything is deterministic: same arguments, same table
(the times and the memory aside).
"""

from __future__ import annotations

import argparse
import contextlib
import html.parser
import json
import math
import os
import sys
from typing import Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np

from peak_memory import measured

PROG = os.path.basename(sys.argv[0]) if __name__ == "__main__" else "quantize_gpt.py"
DEFAULT_MODEL = "distilbert/distilgpt2"
DEFAULT_TEXT = "/usr/share/doc/python3/html"
INPUT = "input_ids"
OUTPUT = "logits"


class InputError(Exception):
    """Bad input: reported as one error line and status 1."""


# ---- the model ------------------------------------------------------------

def load_hub_model(name: str) -> Tuple[dict, Dict[str, np.ndarray]]:
    """config and weights (numpy, float32) of a GPT-2 checkpoint on the hub."""
    from huggingface_hub import hf_hub_download
    from safetensors.numpy import load_file

    try:
        config_path = hf_hub_download(name, "config.json")
        weights_path = hf_hub_download(name, "model.safetensors")
    except Exception as error:  # the hub client's many error types
        raise InputError(f"cannot load model {name!r} from the hub: {type(error).__name__}: {error}") from None
    with open(config_path, encoding="utf-8") as f:
        config = json.load(f)
    if config.get("model_type") != "gpt2":
        raise InputError(f"model {name!r} is a {config.get('model_type')!r} model, not gpt2")
    raw = load_file(weights_path)
    # Checkpoints differ in whether names carry the "transformer." prefix.
    weights = {k[len("transformer."):] if k.startswith("transformer.") else k: v.astype(np.float32) for k, v in raw.items()}
    return config, weights


def build_onnx(config: dict, weights: Dict[str, np.ndarray], seq_len: int):
    """The GPT-2 forward pass as an fp32 ONNX model: input_ids int64 [batch,
    seq_len] -> logits float32 [batch, seq_len, vocab]."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    n_layer, n_head, width = int(config["n_layer"]), int(config["n_head"]), int(config["n_embd"])
    vocab, eps = int(config["vocab_size"]), float(config.get("layer_norm_epsilon", 1e-5))
    if seq_len > int(config["n_positions"]):
        raise InputError(f"--seq-len {seq_len} exceeds the model's {config['n_positions']} positions")
    head = width // n_head
    nodes: List[onnx.NodeProto] = []
    inits: List[onnx.TensorProto] = []

    def const(name: str, value: np.ndarray) -> str:
        inits.append(numpy_helper.from_array(np.ascontiguousarray(value), name))
        return name

    def node(op: str, inputs: Sequence[str], name: str, **attrs) -> str:
        nodes.append(helper.make_node(op, list(inputs), [name], name=name, **attrs))
        return name

    def layer_norm(x: str, prefix: str) -> str:
        return node("LayerNormalization", [x, const(prefix + ".weight", weights[prefix + ".weight"]),
                                           const(prefix + ".bias", weights[prefix + ".bias"])],
                    prefix, axis=-1, epsilon=eps)

    def linear(x: str, prefix: str, weight: Optional[np.ndarray] = None, out: Optional[str] = None) -> str:
        # GPT-2 stores its linear layers as [in, out]: x @ W + b.
        w = weights[prefix + ".weight"] if weight is None else weight
        y = node("MatMul", [x, const(prefix + ".weight", w)], out or prefix)
        nodes[-1].name = prefix
        if prefix + ".bias" in weights:
            y = node("Add", [y, const(prefix + ".bias", weights[prefix + ".bias"])], prefix + ".add_bias")
        return y

    const("position_ids", np.arange(seq_len, dtype=np.int64))
    const("causal_mask", np.tril(np.ones((seq_len, seq_len), dtype=bool)))
    const("mask_value", np.array(np.finfo(np.float32).min, dtype=np.float32))
    const("inv_sqrt_head", np.array(1.0 / math.sqrt(head), dtype=np.float32))
    const("heads_shape", np.array([0, 0, n_head, head], dtype=np.int64))
    const("merge_shape", np.array([0, 0, width], dtype=np.int64))
    const("qkv_split", np.array([width, width, width], dtype=np.int64))
    const("gelu_cube", np.array(0.044715, dtype=np.float32))
    const("gelu_scale", np.array(math.sqrt(2.0 / math.pi), dtype=np.float32))
    const("half", np.array(0.5, dtype=np.float32))
    const("one", np.array(1.0, dtype=np.float32))

    tokens = node("Gather", [const("wte.weight", weights["wte.weight"]), INPUT], "wte", axis=0)
    positions = node("Gather", [const("wpe.weight", weights["wpe.weight"]), "position_ids"], "wpe", axis=0)
    x = node("Add", [tokens, positions], "embed")
    for i in range(n_layer):
        p = f"h.{i}"
        h = layer_norm(x, p + ".ln_1")
        qkv = linear(h, p + ".attn.c_attn")
        split = [f"{p}.attn.{s}" for s in "qkv"]
        nodes.append(helper.make_node("Split", [qkv, "qkv_split"], split, name=p + ".attn.split", axis=2))
        q, k, v = (node("Reshape", [s, "heads_shape"], s + ".heads") for s in split)
        q = node("Transpose", [q], q + ".t", perm=[0, 2, 1, 3])
        k = node("Transpose", [k], k + ".t", perm=[0, 2, 3, 1])
        v = node("Transpose", [v], v + ".t", perm=[0, 2, 1, 3])
        scores = node("MatMul", [q, k], p + ".attn.scores")
        scores = node("Mul", [scores, "inv_sqrt_head"], p + ".attn.scaled")
        scores = node("Where", ["causal_mask", scores, "mask_value"], p + ".attn.masked")
        probs = node("Softmax", [scores], p + ".attn.softmax", axis=-1)
        ctx = node("MatMul", [probs, v], p + ".attn.context")
        ctx = node("Transpose", [ctx], ctx + ".t", perm=[0, 2, 1, 3])
        ctx = node("Reshape", [ctx, "merge_shape"], p + ".attn.merged")
        x = node("Add", [x, linear(ctx, p + ".attn.c_proj")], p + ".residual_1")
        h = linear(layer_norm(x, p + ".ln_2"), p + ".mlp.c_fc")
        # GPT-2's tanh GELU: 0.5 x (1 + tanh(sqrt(2/pi) (x + 0.044715 x^3))).
        cube = node("Mul", [node("Mul", [h, h], p + ".gelu.sq"), h], p + ".gelu.cube")
        inner = node("Add", [h, node("Mul", [cube, "gelu_cube"], p + ".gelu.cubic")], p + ".gelu.inner")
        t = node("Tanh", [node("Mul", [inner, "gelu_scale"], p + ".gelu.arg")], p + ".gelu.tanh")
        g = node("Mul", [node("Mul", [h, "half"], p + ".gelu.half"), node("Add", [t, "one"], p + ".gelu.one_plus")],
                 p + ".gelu")
        x = node("Add", [x, linear(g, p + ".mlp.c_proj")], p + ".residual_2")
    h = layer_norm(x, "ln_f")
    lm_head = np.ascontiguousarray(weights["wte.weight"].T)  # tied to the token embedding
    # The head's product is the graph output itself, so that no quantizer
    # treats it as an activation to quantize for a next node.
    linear(h, "lm_head", weight=lm_head, out=OUTPUT)

    graph = helper.make_graph(
        nodes, "gpt2",
        [helper.make_tensor_value_info(INPUT, TensorProto.INT64, ["batch", seq_len])],
        [helper.make_tensor_value_info(OUTPUT, TensorProto.FLOAT, ["batch", seq_len, vocab])],
        inits,
    )
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)], producer_name="quantize_gpt")
    model.ir_version = 8
    return model


# ---- the text ----------------------------------------------------------------

class _Paragraphs(html.parser.HTMLParser):
    """The text of the <p> elements in a Sphinx page's main body; code blocks
    (<pre>), navigation and scripts are left out."""

    _SKIP = {"pre", "script", "style", "nav"}

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.paragraphs: List[str] = []
        self._main = 0  # depth inside <div role="main">, 0 outside
        self._skip = 0
        self._current: Optional[List[str]] = None

    def handle_starttag(self, tag, attrs):
        if tag == "div":
            if self._main:
                self._main += 1
            elif dict(attrs).get("role") == "main":
                self._main = 1
        if not self._main:
            return
        if tag in self._SKIP:
            self._skip += 1
        elif tag == "p" and not self._skip:
            self._current = []

    def handle_endtag(self, tag):
        if not self._main:
            return
        if tag in self._SKIP:
            self._skip = max(0, self._skip - 1)
        elif tag == "p" and self._current is not None:
            text = " ".join("".join(self._current).split())
            if text:
                self.paragraphs.append(text)
            self._current = None
        elif tag == "div":
            self._main -= 1

    def handle_data(self, data):
        if self._current is not None and not self._skip:
            self._current.append(data)


def read_prose(folder: str, section: str) -> List[Tuple[str, str]]:
    """(page name, paragraphs joined by blank lines) for every page of one
    section of the HTML documentation, sorted by name; the index page is a
    table of contents and is left out."""
    where = os.path.join(folder, section)
    if not os.path.isdir(where):
        raise InputError(f"no folder {where!r} (install Debian's python3-doc or pass --text)")
    pages = []
    for name in sorted(os.listdir(where)):
        if not name.endswith(".html") or name == "index.html":
            continue
        parser = _Paragraphs()
        with open(os.path.join(where, name), encoding="utf-8") as f:
            parser.feed(f.read())
        if parser.paragraphs:
            pages.append((name, "\n\n".join(parser.paragraphs)))
    if not pages:
        raise InputError(f"folder {where!r} holds no HTML page with paragraphs")
    return pages


def load_tokenizer(name: str):
    """The hub's tokenizer.json of `name`, ready to encode (tokenizers 1.x
    encodes through a compiled tokenizer, earlier versions directly)."""
    from tokenizers import Tokenizer

    try:
        tokenizer = Tokenizer.from_pretrained(name)
    except Exception as error:  # the hub client's many error types
        raise InputError(f"cannot load the tokenizer of {name!r}: {type(error).__name__}: {error}") from None
    return tokenizer.compile() if hasattr(tokenizer, "compile") else tokenizer


def token_windows(tokenizer, pages: Sequence[Tuple[str, str]], seq_len: int, count: int, what: str) -> np.ndarray:
    """`count` non-overlapping windows of `seq_len` tokens, spread evenly over
    the pages' tokens (concatenated in order): int64 [count, seq_len]."""
    ids: List[int] = []
    for _, text in pages:
        ids.extend(tokenizer.encode(text + "\n\n").ids)
    available = len(ids) // seq_len
    if count > available:
        raise InputError(f"the {what} text holds {len(ids)} tokens: {available} windows of {seq_len}, not {count}")
    starts = [(i * available // count) * seq_len for i in range(count)]
    return np.array([ids[s:s + seq_len] for s in starts], dtype=np.int64)


# ---- measuring -----------------------------------------------------------------

def session(path: str):
    import onnxruntime as ort

    options = ort.SessionOptions()
    options.log_severity_level = 3
    return ort.InferenceSession(path, options, providers=["CPUExecutionProvider"])


def mean_cross_entropy(logits: np.ndarray, ids: np.ndarray) -> Tuple[float, int]:
    """Sum of next-token cross-entropies (nats, in double) and their count."""
    x = logits[:, :-1, :].astype(np.float64)
    target = ids[:, 1:]
    top = x.max(axis=-1, keepdims=True)
    log_z = np.log(np.exp(x - top).sum(axis=-1)) + top[..., 0]
    picked = np.take_along_axis(x, target[..., None], axis=-1)[..., 0]
    return float((log_z - picked).sum()), target.size


def perplexity(path: str, windows: np.ndarray, batch: int = 4) -> float:
    """exp(mean next-token cross-entropy) over every window."""
    run = session(path)
    total, count = 0.0, 0
    for i in range(0, len(windows), batch):
        ids = windows[i:i + batch]
        (logits,) = run.run([OUTPUT], {INPUT: ids})
        s, n = mean_cross_entropy(logits, ids)
        total += s
        count += n
    return math.exp(total / count)


# ---- the configurations ----------------------------------------------------------

class Feeds:
    """ONNX Runtime's CalibrationDataReader protocol over a list of feeds."""

    def __init__(self, feeds: List[Dict[str, np.ndarray]]):
        self.feeds = feeds
        self.rewind()

    def get_next(self):
        return next(self._it, None)

    def rewind(self):
        self._it = iter(self.feeds)


# A row's quantizer: (fp32 path, output path, feeds, record path, nodes to
# quantize, nodes to leave in float) -> kalibro's report or None.
Quantizer = Callable[[str, str, List[dict], str, Sequence[str], Sequence[str]], object]


def kalibro_row(**options) -> Quantizer:
    def run(fp32, out, feeds, record, nodes, skip):
        from kalibro.onnx import quantize

        return quantize(fp32, feeds, out, op_types=("MatMul",), skip=list(skip), shift_bits=False,
                        progress=False, record=record, **options)
    return run


def ort_row(method: str) -> Quantizer:
    def run(fp32, out, feeds, record, nodes, skip):
        import logging

        from onnxruntime.quantization import CalibrationMethod, QuantFormat, QuantType, quantize_static

        logging.getLogger().setLevel(logging.ERROR)  # its advice to pre-process the model, once per call
        with contextlib.redirect_stdout(sys.stderr):  # the percentile calibrator prints its progress
            quantize_static(fp32, out, Feeds(feeds), quant_format=QuantFormat.QDQ, per_channel=True,
                            activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8,
                            op_types_to_quantize=["MatMul", "Gemm"], nodes_to_quantize=list(nodes),
                            calibrate_method=getattr(CalibrationMethod, method))
    return run


def configurations(strength: float) -> Dict[str, Tuple[str, Optional[Quantizer]]]:
    """The table's rows by key: (label, quantizer or None for the fp32 model);
    `strength` is DMQ's migration strength."""
    dmq = dict(balance="dmq", migration_strength=strength)
    return {
        "fp32": ("fp32", None),
        "w8a8": ("kalibro W8 ARQ / A8 HFMG", kalibro_row(weights="arq", activations="hfmg")),
        "w8a8-dmq": (f"kalibro W8 ARQ / A8 HFMG + DMQ {strength:g}", kalibro_row(weights="arq", activations="hfmg", **dmq)),
        "w8a8-ifmr-dmq": (f"kalibro W8 ARQ / A8 IFMR + DMQ {strength:g}", kalibro_row(weights="arq", activations="ifmr", **dmq)),
        "ort-minmax": ("ONNX Runtime MinMax", ort_row("MinMax")),
        "ort-percentile": ("ONNX Runtime Percentile", ort_row("Percentile")),
        "w4-arq": ("kalibro W4 ARQ, weights only", kalibro_row(weights="arq", weight_bits=4, activations=None)),
        "w4-nuq": ("kalibro W4 NUQ (16 levels), weights only",
                   kalibro_row(weights="nuq", weight_bits=4, activations=None)),
    }


ROWS = tuple(configurations(0.5))


def parse_args(argv):
    class Parser(argparse.ArgumentParser):
        def error(self, message):  # one line and status 1, like every other input error
            raise InputError(message)

    p = Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("--model", default=DEFAULT_MODEL, help=f"GPT-2 checkpoint on the hub (default {DEFAULT_MODEL})")
    p.add_argument("--text", default=DEFAULT_TEXT,
                   help=f"the HTML Python documentation: tutorial/ calibrates, howto/ evaluates (default {DEFAULT_TEXT})")
    p.add_argument("--work", default="gpt_work", help="folder for the ONNX models and record files (default gpt_work)")
    p.add_argument("--seq-len", default="128", help="tokens per window (default 128)")
    p.add_argument("--calibration-windows", default="32", help="calibration windows (default 32)")
    p.add_argument("--eval-windows", default="64", help="evaluated windows (default 64: 8128 predicted tokens)")
    p.add_argument("--rows", default=",".join(ROWS), help=f"comma-separated rows to run (default all: {','.join(ROWS)})")
    p.add_argument("--skip", default="", help="comma-separated linear layers to leave in float in every row, "
                   "e.g. lm_head (default none)")
    p.add_argument("--migration-strength", default="0.5",
                   help="DMQ's migration strength in [0.2, 0.8] for the balanced rows (default 0.5)")
    a = p.parse_args(argv)
    try:
        a.migration_strength = float(a.migration_strength)
    except ValueError:
        raise InputError(f"--migration-strength must be a number, not {a.migration_strength!r}") from None
    if not 0.2 <= a.migration_strength <= 0.8:
        raise InputError(f"--migration-strength must lie in [0.2, 0.8], not {a.migration_strength}")
    for name in ("seq_len", "calibration_windows", "eval_windows"):
        text = getattr(a, name)
        flag = "--" + name.replace("_", "-")
        try:
            value = int(text)
        except ValueError:
            raise InputError(f"{flag} must be an integer, not {text!r}") from None
        low = 2 if name == "seq_len" else 1
        if value < low:
            raise InputError(f"{flag} must be at least {low}, not {value}")
        setattr(a, name, value)
    a.skip = [r.strip() for r in a.skip.split(",") if r.strip()]
    a.rows = [r.strip() for r in a.rows.split(",") if r.strip()]
    unknown = [r for r in a.rows if r not in ROWS]
    if unknown or not a.rows:
        raise InputError(f"--rows: unknown row {', '.join(unknown) or '(none)'} (rows: {', '.join(ROWS)})")
    # fp32 first: the reference every change is measured against.
    a.rows = ["fp32"] + [r for r in dict.fromkeys(a.rows) if r != "fp32"]
    parent = os.path.dirname(os.path.abspath(a.work))
    if not os.path.isdir(parent):
        raise InputError(f"--work {a.work!r}: folder {parent!r} does not exist")
    if os.path.exists(a.work) and not os.path.isdir(a.work):
        raise InputError(f"--work {a.work!r} is not a folder")
    return a


def _size(path: str) -> str:
    return f"{os.path.getsize(path) / 2**20:.1f} MiB"


def main(argv) -> int:
    a = parse_args(argv)
    try:
        import onnx
        import onnxruntime  # noqa: F401
        import tokenizers  # noqa: F401
        import kalibro.onnx  # noqa: F401
    except ImportError as error:
        raise InputError(f"{error} (pip install numpy onnx onnxruntime huggingface_hub safetensors tokenizers)") from None

    calibration_pages = read_prose(a.text, "tutorial")
    eval_pages = read_prose(a.text, "howto")
    config, weights = load_hub_model(a.model)
    tokenizer = load_tokenizer(a.model)
    calibration = token_windows(tokenizer, calibration_pages, a.seq_len, a.calibration_windows, "calibration")
    evaluation = token_windows(tokenizer, eval_pages, a.seq_len, a.eval_windows, "evaluation")
    feeds = [{INPUT: w[None, :]} for w in calibration]

    os.makedirs(a.work, exist_ok=True)
    fp32 = os.path.join(a.work, "gpt_fp32.onnx")
    model = build_onnx(config, weights, a.seq_len)
    del weights
    constants = {i.name for i in model.graph.initializer}
    linear = [n.name for n in model.graph.node if n.op_type == "MatMul" and n.input[1] in constants]
    unknown = [n for n in a.skip if n not in linear]
    if unknown:
        raise InputError(f"--skip: no linear layer {', '.join(map(repr, unknown))} "
                         f"(layers: {linear[0]}, ..., {linear[-1]})")
    quantized_nodes = [n for n in linear if n not in a.skip]
    if not quantized_nodes:
        raise InputError("--skip leaves no linear layer to quantize")
    onnx.save(model, fp32)
    del model

    print(f"Post-training quantization of {a.model} ({config['n_layer']} layers, width {config['n_embd']}), "
          f"ONNX graph with sequence length {a.seq_len}")
    print(f"calibration: {len(feeds)} windows from {len(calibration_pages)} tutorial pages; "
          f"evaluation: {len(evaluation)} windows ({evaluation[:, 1:].size} predicted tokens) "
          f"from {len(eval_pages)} HOWTO pages of {a.text}")
    print()
    header = ("configuration", "perplexity", "change vs fp32", "calibration time", "calibration peak memory", "model size")
    table = configurations(a.migration_strength)
    rows: List[Tuple[str, ...]] = []
    reference = None
    notes: List[str] = []
    for key in a.rows:
        label, quantizer = table[key]
        if quantizer is None:
            path, seconds, peak = fp32, None, None
        else:
            path = os.path.join(a.work, f"gpt_{key}.onnx")
            record = os.path.join(a.work, f"gpt_{key}_record.txt")
            if os.path.exists(record):
                os.unlink(record)  # one row's factors per record file
            report, seconds, peak = measured(lambda: quantizer(fp32, path, feeds, record, quantized_nodes, a.skip))
            if report is not None:
                if sorted(report.quantized_nodes) != sorted(quantized_nodes):
                    raise RuntimeError(f"{label}: kalibro quantized {report.quantized_nodes}, not {quantized_nodes}")
                notes.extend(f"{label}: {n}" for n in report.notes)
        ppl = perplexity(path, evaluation)
        if reference is None:
            reference = ppl
        rows.append((
            label,
            f"{ppl:.3f}",
            f"{100.0 * (ppl - reference) / reference:+.2f} %",
            "-" if seconds is None else f"{seconds:.1f} s",
            "-" if peak is None else f"{peak / 2**20:.0f} MiB",
            _size(path),
        ))
        print(f"{label}: perplexity {ppl:.3f}", file=sys.stderr, flush=True)
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    print(" | ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(header, widths))).rstrip())
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))).rstrip())
    print()
    print(f"quantized: {len(quantized_nodes)} MatMul nodes with a constant weight, the same for ONNX Runtime "
          "(the attention products of two activations stay float"
          + (f"; left in float: {', '.join(a.skip)})" if a.skip else ")"))
    for n in notes:
        print("note:", n)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except InputError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        sys.exit(1)
