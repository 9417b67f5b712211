#!/usr/bin/env python3
"""Post-training quantization of a small trained network with the kalibro package.

A three-layer perceptron is trained with numpy on scikit-learn's handwritten
digits (1,797 8x8 images, shipped with scikit-learn, no download), then
quantized after training, layer by layer:

  fp32 baseline;
  8-bit ARQ weights per channel + 8-bit activations calibrated with IFMR, and
  again with HFMG (the input of every layer calibrated on the calibration
  split, through the layers already quantized);
  4-bit weights: ARQ against NUQ with 16 levels;
  2-out-of-4 sparsity masks, without and with re-quantization (8-bit);
  the EVBMF rank of each weight matrix (the weights replaced by that many
  singular components).

For the 8-bit IFMR model it searches the shift bits of every output channel
and stores every factor in a record file, which the record parser reads back.
Inference is fake-quantized in numpy (quantize, clamp, dequantize). The seed
fixes the split, the initial weights and the batch order: same seed, same
table (the times vary).
"""

import argparse
import os
import sys
import time
import warnings

PROG = os.path.basename(sys.argv[0])


def fail(message):
    print(f"{PROG}: error: {message}", file=sys.stderr)
    sys.exit(1)


class Parser(argparse.ArgumentParser):
    def error(self, message):  # one line and status 1, like every other input error
        fail(message)


def parse_args(argv):
    p = Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    p.add_argument("--seed", default="0", help="seed of the split, initial weights and batch order (default 0)")
    p.add_argument("--epochs", default="40", help="training epochs, 1..1000 (default 40)")
    p.add_argument("--record", default="digits_record.txt",
                   help="record file; created when missing, else updated (default digits_record.txt)")
    a = p.parse_args(argv)
    try:
        a.seed = int(a.seed)
        a.epochs = int(a.epochs)
    except ValueError:
        fail("--seed and --epochs must be integers")
    if not 0 <= a.seed < 2 ** 32:
        fail(f"--seed must lie in [0, 2^32), not {a.seed}")
    if not 1 <= a.epochs <= 1000:
        fail(f"--epochs must lie in [1, 1000], not {a.epochs}")
    directory = os.path.dirname(os.path.abspath(a.record))
    if not os.path.isdir(directory):
        fail(f"--record: directory {directory} does not exist")
    if os.path.isdir(a.record):
        fail(f"--record: {a.record} is a directory")
    return a


try:
    import numpy as np
    from sklearn.datasets import load_digits

    import kalibro
except ImportError as e:  # a missing dependency is an input problem too
    fail(f"{e} (scripts/run_example.sh installs numpy, scikit-learn and builds kalibro)")

LAYERS = ("fc1", "fc2", "fc3")
HIDDEN = (128, 64)


# ---- data and training --------------------------------------------------

def load_split(seed):
    digits = load_digits()
    x = (digits.data / 16.0).astype(np.float32)
    y = digits.target.astype(np.int64)
    if x.shape != (1797, 64) or not np.isfinite(x).all() or set(np.unique(y)) != set(range(10)):
        fail("load_digits returned unexpected data")
    order = np.random.default_rng(seed).permutation(len(y))
    test, calib, train = order[:540], order[540:796], order[796:]
    return (x[train], y[train]), (x[calib], y[calib]), (x[test], y[test])


def train(x, y, seed, epochs):
    rng = np.random.default_rng(seed + 1)
    sizes = (x.shape[1],) + HIDDEN + (10,)
    weights = [(rng.standard_normal((o, i)) * np.sqrt(2.0 / i)).astype(np.float32)
               for i, o in zip(sizes[:-1], sizes[1:])]
    biases = [np.zeros(o, np.float32) for o in sizes[1:]]
    velocity = [np.zeros_like(p) for p in weights + biases]
    onehot = np.eye(10, dtype=np.float32)[y]
    for _ in range(epochs):
        for start in range(0, len(y), 32):
            batch = slice(start, start + 32)
            acts = [x[batch]]
            for k, (w, b) in enumerate(zip(weights, biases)):
                z = acts[-1] @ w.T + b
                acts.append(np.maximum(z, 0) if k < len(weights) - 1 else z)
            p = np.exp(acts[-1] - acts[-1].max(1, keepdims=True))
            p /= p.sum(1, keepdims=True)
            grad = (p - onehot[batch]) / len(p)
            grads_w, grads_b = [], []
            for k in reversed(range(len(weights))):
                grads_w.insert(0, grad.T @ acts[k])
                grads_b.insert(0, grad.sum(0))
                if k > 0:
                    grad = (grad @ weights[k]) * (acts[k] > 0)
            for param, g, v in zip(weights + biases, grads_w + grads_b, velocity):
                v *= 0.9
                v -= 0.05 * g
                param += v
        shuffle = rng.permutation(len(y))
        x, y, onehot = x[shuffle], y[shuffle], onehot[shuffle]
    return weights, biases


# ---- fake-quantized inference -------------------------------------------

def forward(x, weights, biases, act_factors=None):
    """Logits; with act_factors[k] = (scale, offset) the input of layer k is
    fake-quantized with 8 bits first."""
    h = x
    for k, (w, b) in enumerate(zip(weights, biases)):
        if act_factors is not None:
            h = kalibro.fake_quant(h, *act_factors[k])
        h = h @ w.T + b
        if k < len(weights) - 1:
            h = np.maximum(h, 0)
    return h


def accuracy(logits, y):
    return float(np.mean(np.argmax(logits, 1) == y))


def calibrate_inputs(x_calib, weights, biases, make_calibrator, batches=4):
    """Layer by layer: the input of layer k, computed through the layers
    before it with their inputs already fake-quantized, is fed batch by batch
    to a fresh calibrator."""
    factors = []
    h = x_calib
    for k, (w, b) in enumerate(zip(weights, biases)):
        calibrator = make_calibrator()
        for batch in np.array_split(h, batches):
            calibrator.observe(np.ascontiguousarray(batch))
        factors.append((calibrator.scale, calibrator.offset))
        h = kalibro.fake_quant(h, *factors[-1]) @ w.T + b
        if k < len(weights) - 1:
            h = np.maximum(h, 0)
    return factors


def sqnr_db(reference, quantized):
    ref = np.concatenate([w.ravel().astype(np.float64) for w in reference])
    q = np.concatenate([w.ravel().astype(np.float64) for w in quantized])
    noise = np.sum((ref - q) ** 2)
    return float("inf") if noise == 0 else float(10 * np.log10(np.sum(ref ** 2) / noise))


# ---- the configurations --------------------------------------------------

def arq_all(weights, bits):
    out = [kalibro.arq(w, bits) for w in weights]
    return [q for q, _, _ in out], out


def low_rank(w):
    """The matrix cut to its EVBMF rank, the rank, and whether the raw
    estimate was 0 (the library warns; the rank is then the window's floor)."""
    u, s, vt = np.linalg.svd(w.astype(np.float64), full_matrices=False)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", kalibro.KalibroWarning)
        rank = kalibro.get_rank(np.ascontiguousarray(s), (w.shape[1], w.shape[0]))
    zero = any(issubclass(c.category, kalibro.KalibroWarning) for c in caught)
    return (u[:, :rank] * s[:rank]) @ vt[:rank], rank, zero


def run(args):
    (x_tr, y_tr), (x_cal, y_cal), (x_te, y_te) = load_split(args.seed)
    weights, biases = train(x_tr, y_tr, args.seed, args.epochs)
    for w in weights:
        if not np.isfinite(w).all():
            fail("training diverged (non-finite weights)")
    base = accuracy(forward(x_te, weights, biases), y_te)
    rows = [("fp32", base, None, None)]
    details = {}

    def row(name, qweights, act, seconds):
        acc = accuracy(forward(x_te, qweights, biases, act), y_te)
        rows.append((name, acc, sqnr_db(weights, qweights), seconds))

    # 8-bit weights and activations, IFMR and HFMG.
    for algo, make in (("IFMR", lambda: kalibro.Ifmr(8, True)), ("HFMG", lambda: kalibro.Hfmg(8, True, 1024))):
        t0 = time.perf_counter()
        q8, arq8 = arq_all(weights, 8)
        act = calibrate_inputs(x_cal, q8, biases, make)
        seconds = time.perf_counter() - t0
        row(f"W8 ARQ / A8 {algo}", q8, act, seconds)
        details[algo] = (q8, arq8, act)

    # 4-bit weights: uniform against 16 non-uniform levels (activations fp32).
    t0 = time.perf_counter()
    q4, _ = arq_all(weights, 4)
    row("W4 ARQ", q4, None, time.perf_counter() - t0)
    t0 = time.perf_counter()
    nuq = [kalibro.nuq(w, 16, num_steps=3) for w in weights]
    row("W4 NUQ (16 levels)", [q for q, _, _, _ in nuq], None, time.perf_counter() - t0)

    # 2:4 sparsity along the input features, then re-quantized.
    t0 = time.perf_counter()
    masks = [kalibro.n_out_of_m_mask(w, 2, 4, axis=1) for w in weights]
    sparse = [w * m for w, m in zip(weights, masks)]
    row("2:4 sparse", sparse, None, time.perf_counter() - t0)
    t0 = time.perf_counter()
    sq8, _ = arq_all(sparse, 8)
    sparse_act = calibrate_inputs(x_cal, sq8, biases, lambda: kalibro.Ifmr(8, True))
    row("2:4 sparse + W8/A8 IFMR", sq8, sparse_act, time.perf_counter() - t0)

    # EVBMF rank of each weight matrix.
    t0 = time.perf_counter()
    ranked = [low_rank(w) for w in weights]
    row("low rank (EVBMF)", [r.astype(np.float32) for r, _, _ in ranked], None, time.perf_counter() - t0)

    # Shift bits per output channel of the 8-bit IFMR model: the integer
    # accumulator of layer k is its output / (input scale x weight scale).
    q8, arq8, act = details["IFMR"]
    shifts = []
    h = x_cal
    for k, (w, b) in enumerate(zip(q8, biases)):
        hq = kalibro.fake_quant(h, *act[k])
        acc = np.ascontiguousarray(hq @ w.T)
        search = kalibro.ShiftBitSearch((np.float32(act[k][0]) * arq8[k][1]).astype(np.float32), layout="NHWC")
        for batch in np.array_split(acc, 4):
            search.observe(np.ascontiguousarray(batch))
        shifts.append(search.shift_bits)
        h = acc + b
        if k < len(q8) - 1:
            h = np.maximum(h, 0)

    record = os.path.abspath(args.record)
    state = write_records(record, arq8, act, shifts, nuq)

    print(f"Post-training quantization of a {'-'.join(str(n) for n in (64,) + HIDDEN + (10,))} perceptron "
          f"on load_digits (seed {args.seed}: train {len(y_tr)}, calibration {len(y_cal)}, test {len(y_te)})")
    print()
    header = ("configuration", "test accuracy", "drop vs fp32", "weight SQNR", "calibration time")
    widths = (26, 13, 12, 11, 16)
    print(" | ".join(h.ljust(w) for h, w in zip(header, widths)).rstrip())
    print("-+-".join("-" * w for w in widths))
    for name, acc, sq, seconds in rows:
        cells = (name, f"{100 * acc:.2f} %", f"{100 * (base - acc):+.2f} pp",
                 "-" if sq is None else f"{sq:.1f} dB", "-" if seconds is None else f"{1000 * seconds:.1f} ms")
        print(" | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))))
    print()
    for k, name in enumerate(LAYERS):
        out_ch, in_ch = weights[k].shape
        s = shifts[k]
        note = " (raw estimate 0)" if ranked[k][2] else ""
        print(f"{name}: {out_ch}x{in_ch}, EVBMF rank {ranked[k][1]}{note} of {min(out_ch, in_ch)}, "
              f"shift bits {int(s.min())}..{int(s.max())}, activation scale {act[k][0]:.9g} offset {act[k][1]}")
    print()
    print(f"record file: {record} ({state})")


def write_records(path, arq8, act, shifts, nuq):
    """Every factor of the 8-bit model and the NUQ levels, then read back and
    compared bit for bit."""
    if not os.path.exists(path):
        open(path, "w").close()
        state = "created"
    else:
        try:
            kalibro.read_records(path)
        except kalibro.KalibroError as e:
            fail(f"--record: {path} is not a record file the parser accepts ({e.status}); left unchanged")
        state = "updated"
    for k, name in enumerate(LAYERS):
        kalibro.write_activation_factors(path, name, act[k][0], act[k][1], "INT8")
        kalibro.write_weight_factors(path, name, arq8[k][1], arq8[k][2])
        kalibro.write_shift_bits(path, name, shifts[k])
        _, scale, offset, clusters = nuq[k]
        kalibro.write_nuq_record(path, f"{name}.nuq16", scale, offset, clusters)
    records = kalibro.read_records(path)
    for k, name in enumerate(LAYERS):
        r = records[name]
        n = records[f"{name}.nuq16"]
        same = (r["scale_d"] == float(np.float32(act[k][0])) and r["offset_d"] == act[k][1]
                and r["scale_w"].tobytes() == arq8[k][1].tobytes()
                and r["offset_w"].tobytes() == arq8[k][2].tobytes()
                and r["shift_bit"].tolist() == shifts[k].tolist()
                and n["scale_w"].tobytes() == nuq[k][1].tobytes()
                and n["offset_w"].tobytes() == nuq[k][2].tobytes()
                and n["cluster"].tobytes() == nuq[k][3].tobytes())
        if not same:
            fail(f"record of {name} did not read back as written")
    return f"{state}, {len(records)} records read back and verified"


def main(argv):
    args = parse_args(argv)
    try:
        run(args)
    except kalibro.KalibroError as e:
        fail(f"{e.function}: {e.status} ({e.code}) {e.message}".rstrip())
    except OSError as e:
        fail(str(e))


if __name__ == "__main__":
    main(sys.argv[1:])
