"""Photographs that ship with Debian and Python packages, and the crops the
example calibrates and evaluates on.

Only photographs are listed (no drawings, renderings, charts or abstract art:
the wallpaper packages' other pictures and scikit-image's synthetic images,
drawings and microscopy are left out by name). Nothing is fetched: every file
is inside an installed package.

The split is fixed by the manifest's order: odd positions calibrate, even
positions evaluate. Every crop is seeded by (seed, purpose, photograph, crop
number) alone, so the first n crops do not depend on how many are asked for.
"""

from __future__ import annotations

import math
import os
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np

from resnet import Preprocessing

# (package, file). Python packages: the path inside the installed package;
# Debian packages: the absolute path the package installs.
MANIFEST: Tuple[Tuple[str, str], ...] = (
    ("scikit-image", "data/chelsea.png"),
    ("scikit-image", "data/astronaut.png"),
    ("scikit-image", "data/coffee.png"),
    ("scikit-image", "data/rocket.jpg"),
    ("scikit-image", "data/motorcycle_left.png"),
    ("scikit-image", "data/motorcycle_right.png"),
    ("scikit-image", "data/camera.png"),
    ("scikit-image", "data/coins.png"),
    ("scikit-image", "data/moon.png"),
    ("scikit-image", "data/brick.png"),
    ("scikit-image", "data/grass.png"),
    ("scikit-image", "data/gravel.png"),
    ("scikit-image", "data/hubble_deep_field.jpg"),
    ("scikit-image", "data/retina.jpg"),
    ("scikit-learn", "datasets/images/china.jpg"),
    ("scikit-learn", "datasets/images/flower.jpg"),
    ("matplotlib", "mpl-data/sample_data/grace_hopper.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Aqua.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Blinds.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Dune.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/FreshFlower.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Garden.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/GreenMeadow.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/LadyBird.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/RainDrops.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Storm.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/TwoWings.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/Wood.jpg"),
    ("mate-backgrounds", "/usr/share/backgrounds/mate/nature/YellowFlower.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/BytheWater/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/ColdRipple/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/DarkestHour/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/EveningGlow/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/FallenLeaf/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/Grey/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/Kite/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/OneStandsOut/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/Path/contents/images/1920x1080.jpg"),
    ("plasma-workspace-wallpapers", "/usr/share/wallpapers/summer_1am/contents/images/1920x1080.jpg"),
)

DEBIAN_PACKAGES = ("mate-backgrounds", "plasma-workspace-wallpapers")
_PYTHON_MODULES = {"scikit-image": "skimage", "scikit-learn": "sklearn", "matplotlib": "matplotlib"}
IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm")

# The shortest side crops are cut from: enough for a 224 crop of a third of a
# photograph's shorter side, and cheap to resample.
_WORKING_SIDE = 672
_CALIBRATION, _EVALUATION = 1, 2


def _package_root(package: str) -> str:
    import importlib

    module = importlib.import_module(_PYTHON_MODULES[package])
    return os.path.dirname(module.__file__)


def manifest_paths(debian: bool = True) -> List[str]:
    """The manifest's files (debian=False: those of the Python packages
    alone); ValueError naming the packages to install when some are missing."""
    paths, missing = [], set()
    for package, name in MANIFEST:
        if not debian and package in DEBIAN_PACKAGES:
            continue
        if os.path.isabs(name):
            path = name
        else:
            try:
                path = os.path.join(_package_root(package), name)
            except ImportError:
                missing.add(package)
                continue
        if not os.path.isfile(path):
            missing.add(package)
        paths.append(path)
    if missing:
        raise ValueError(
            "the bundled photographs need these packages: " + ", ".join(sorted(missing))
            + " (scripts/run_example.sh installs them; or pass --images DIR)"
        )
    return paths


def folder_paths(folder: str) -> List[str]:
    if not os.path.isdir(folder):
        raise ValueError(f"--images: {folder!r} is not a folder")
    files = sorted(
        os.path.join(folder, f) for f in os.listdir(folder)
        if f.lower().endswith(IMAGE_SUFFIXES) and os.path.isfile(os.path.join(folder, f))
    )
    if len(files) < 2:
        raise ValueError(f"--images: {folder!r} needs at least 2 photographs ({', '.join(IMAGE_SUFFIXES)}), found {len(files)}")
    return files


def split(paths: Sequence[str]) -> Tuple[List[str], List[str]]:
    """(calibration, evaluation): odd and even positions."""
    return list(paths[1::2]), list(paths[0::2])


def open_rgb(path: str):
    from PIL import Image

    try:
        with Image.open(path) as image:
            image.draft("RGB", (_WORKING_SIDE * 2, _WORKING_SIDE * 2))  # JPEG: decode at a reduced size
            return image.convert("RGB")
    except (OSError, ValueError, SyntaxError) as error:
        raise ValueError(f"image {path!r} cannot be read: {error}") from None


def _normalise(image, prep: Preprocessing) -> np.ndarray:
    pixels = np.asarray(image, dtype=np.float32) / np.float32(255.0)
    pixels = (pixels - np.asarray(prep.mean, np.float32)) / np.asarray(prep.std, np.float32)
    return np.ascontiguousarray(pixels.transpose(2, 0, 1))


def _resample(prep: Preprocessing):
    from PIL import Image

    return {"bicubic": Image.BICUBIC, "bilinear": Image.BILINEAR, "nearest": Image.NEAREST}.get(
        prep.interpolation, Image.BICUBIC
    )


def centre_crop(image, prep: Preprocessing) -> np.ndarray:
    """The model's own evaluation transform."""
    w, h = image.size
    short = prep.resize_to
    size = (short, max(short, int(round(h * short / w)))) if w <= h else (max(short, int(round(w * short / h))), short)
    image = image.resize(size, _resample(prep))
    left, top = (size[0] - prep.size) // 2, (size[1] - prep.size) // 2
    return _normalise(image.crop((left, top, left + prep.size, top + prep.size)), prep)


def random_crop(image, prep: Preprocessing, rng: np.random.Generator) -> np.ndarray:
    """A square of 35% to 100% of the shorter side at a random place, mirrored
    half of the time, resampled to the input size."""
    from PIL import Image

    w, h = image.size
    side = max(1, int(round(min(w, h) * rng.uniform(0.35, 1.0))))
    left = int(rng.integers(0, w - side + 1))
    top = int(rng.integers(0, h - side + 1))
    flip = bool(rng.integers(0, 2))
    crop = image.resize((prep.size, prep.size), _resample(prep), box=(left, top, left + side, top + side))
    if flip:
        crop = crop.transpose(Image.FLIP_LEFT_RIGHT)
    return _normalise(crop, prep)


class Photo:
    """One photograph, decoded once at a working size for its crops."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.image = open_rgb(path)
        w, h = self.image.size
        if min(w, h) > _WORKING_SIDE:
            from PIL import Image

            f = _WORKING_SIDE / min(w, h)
            self.image = self.image.resize((max(1, round(w * f)), max(1, round(h * f))), Image.BICUBIC)

    def crop(self, prep: Preprocessing, seed: int, purpose: int, photo: int, number: int) -> np.ndarray:
        if number == 0:
            return centre_crop(self.image, prep)
        return random_crop(self.image, prep, np.random.default_rng([seed, purpose, photo, number]))


def _photos(paths: Sequence[str]) -> List[Photo]:
    return [Photo(p) for p in paths]


def calibration_crops(paths: Sequence[str], count: int, prep: Preprocessing, seed: int) -> np.ndarray:
    """`count` crops: each photograph's centre crop first, then seeded crops,
    one photograph after the other."""
    photos = _photos(paths)
    out = np.empty((count, 3, prep.size, prep.size), np.float32)
    for j in range(count):
        i = j % len(photos)
        out[j] = photos[i].crop(prep, seed, _CALIBRATION, i, j // len(photos))
    return out


def evaluation_crops(paths: Sequence[str], count: int, prep: Preprocessing, seed: int) -> np.ndarray:
    """At least `count` crops: the same number from every photograph (its
    centre crop and seeded ones)."""
    photos = _photos(paths)
    per = math.ceil(count / len(photos))
    out = np.empty((per * len(photos), 3, prep.size, prep.size), np.float32)
    for i, photo in enumerate(photos):
        for k in range(per):
            out[i * per + k] = photo.crop(prep, seed, _EVALUATION, i, k)
    return out


class RawFeeds:
    """Calibration feeds read lazily from a raw float32 file of crops, one
    batch in memory at a time (re-iterable). Reads do not map the file, so
    the calibrators' memory is all the process's resident set adds."""

    def __init__(self, path: str, input_name: str, shape: Sequence[int], count: int, batch_size: int = 1) -> None:
        self.path, self.input_name, self.shape = path, input_name, tuple(shape)
        self.count, self.batch_size = count, batch_size
        self.item = int(np.prod(self.shape))

    def __len__(self) -> int:
        return (self.count + self.batch_size - 1) // self.batch_size

    def __iter__(self) -> Iterator[Dict[str, np.ndarray]]:
        with open(self.path, "rb") as f:
            for start in range(0, self.count, self.batch_size):
                n = min(self.batch_size, self.count - start)
                batch = np.fromfile(f, np.float32, n * self.item).reshape((n,) + self.shape)
                yield {self.input_name: batch}


def save_raw(crops: np.ndarray, path: str) -> None:
    tmp = path + ".tmp"
    np.ascontiguousarray(crops, np.float32).tofile(tmp)
    os.replace(tmp, path)


def reader_for(feeds: RawFeeds) -> Any:
    """An ONNX Runtime CalibrationDataReader over the same feeds."""
    from onnxruntime.quantization import CalibrationDataReader

    class Reader(CalibrationDataReader):
        def __init__(self) -> None:
            self.iterator: Optional[Iterator] = None

        def get_next(self):
            if self.iterator is None:
                self.iterator = iter(feeds)
            return next(self.iterator, None)

        def rewind(self) -> None:
            self.iterator = None

    return Reader()
