"""python3 -m kalibro.onnx quantize MODEL.onnx OUT.onnx --images DIR|--npz FILE [...]"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional, Sequence

PROG = "kalibro.onnx"


def _floats(text: str) -> List[float]:
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected three numbers separated by commas, not {text!r}") from None
    if len(values) != 3:
        raise argparse.ArgumentTypeError(f"expected three numbers separated by commas, not {text!r}")
    return values


def _pair(text: str) -> List[int]:
    try:
        n, m = (int(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected N:M such as 2:4, not {text!r}") from None
    return [n, m]


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, not {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a positive integer, not {text!r}")
    return value


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog=PROG, description="Post-training quantization of ONNX models with kalibro.")
    sub = p.add_subparsers(dest="command", required=True)
    q = sub.add_parser(
        "quantize",
        help="calibrate an fp32 model and write its int8 QDQ model",
        description="Calibrate an fp32 ONNX model on photographs or arrays and write its int8 QDQ model "
        "(and, with --record, the record file of every layer's factors).",
    )
    q.add_argument("model", help="the fp32 ONNX model")
    q.add_argument("output", help="where the QDQ model goes")
    src = q.add_mutually_exclusive_group(required=True)
    src.add_argument("--images", metavar="DIR", help="calibrate on the photographs in DIR (Pillow reads them)")
    src.add_argument("--npz", metavar="FILE", help="calibrate on arrays: one per model input, samples along axis 0")
    q.add_argument("--weights", choices=("arq", "nuq"), default="arq", help="weight quantizer (default arq)")
    q.add_argument("--bits", type=int, default=8, help="weight bits, 2 to 8 (default 8; nuq uses 2**bits levels)")
    q.add_argument("--activations", choices=("hfmg", "ifmr"), default="hfmg", help="calibrator (default hfmg)")
    q.add_argument("--activation-bits", type=int, default=8, help="activation bits (8)")
    q.add_argument("--n-out-of-m", type=_pair, metavar="N:M", help="sparsity masks before quantizing, e.g. 2:4")
    q.add_argument("--op-types", default="Conv,Gemm,MatMul", help="node types to quantize (default Conv,Gemm,MatMul)")
    q.add_argument("--skip", default="", help="comma-separated node names to leave in float")
    q.add_argument("--record", metavar="PATH", help="record file to write the factors to (created or updated)")
    q.add_argument("--batch-size", type=_positive, default=1, help="samples per calibration batch (default 1)")
    g = q.add_argument_group("image preprocessing (--images)")
    g.add_argument("--size", type=_positive, help="crop size (default: the model input's height, else 224)")
    g.add_argument("--crop-pct", type=float, default=0.875, help="centre-crop fraction (default 0.875)")
    g.add_argument("--mean", type=_floats, default=None, help="per-channel mean (default ImageNet's)")
    g.add_argument("--std", type=_floats, default=None, help="per-channel std (default ImageNet's)")
    q.add_argument("--quiet", action="store_true", help="no progress on standard error")
    return p


def _image_feeds(args: argparse.Namespace):
    from ._images import IMAGENET_MEAN, IMAGENET_STD, ImageFeeds, list_images

    from . import _load

    model, _ = _load(args.model)
    initializers = {i.name for i in model.graph.initializer}
    inputs = [i for i in model.graph.input if i.name not in initializers]
    if len(inputs) != 1:
        raise ValueError(f"--images needs a model with one input, not {len(inputs)}")
    dims = [d.dim_value if d.HasField("dim_value") else None for d in inputs[0].type.tensor_type.shape.dim]
    size = args.size
    if size is None:
        size = dims[2] if len(dims) == 4 and dims[2] else 224
    if not 0 < args.crop_pct <= 1:
        raise ValueError(f"--crop-pct must lie in (0, 1], not {args.crop_pct}")
    return ImageFeeds(
        list_images(args.images),
        inputs[0].name,
        size=size,
        crop_pct=args.crop_pct,
        mean=args.mean or IMAGENET_MEAN,
        std=args.std or IMAGENET_STD,
        batch_size=args.batch_size,
    )


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = parser().parse_args(argv)
    from . import quantize
    from ._images import NpzFeeds

    try:
        feeds = _image_feeds(args) if args.images else NpzFeeds(args.npz, args.batch_size)
        report = quantize(
            args.model,
            feeds,
            args.output,
            weights=args.weights,
            weight_bits=args.bits,
            activations=args.activations,
            activation_bits=args.activation_bits,
            n_out_of_m=args.n_out_of_m,
            op_types=[t for t in args.op_types.split(",") if t],
            skip=[s for s in args.skip.split(",") if s],
            record=args.record,
            progress=not args.quiet,
        )
    except (ValueError, TypeError, OSError, ImportError) as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 1
    except Exception as error:  # a library failure (KalibroError) and the like
        print(f"{PROG}: error: {error}".replace("\n", " "), file=sys.stderr)
        return 1
    print(report)
    return 0
