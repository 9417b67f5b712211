"""Calibration feeds from files: a folder of photographs, or an .npz archive."""

from __future__ import annotations

import os
from typing import Dict, Iterator, List, Sequence

import numpy as np

IMAGE_SUFFIXES = (".jpg", ".jpeg", ".png", ".bmp", ".gif", ".tif", ".tiff", ".webp", ".ppm", ".pgm")
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)


def list_images(folder: str) -> List[str]:
    """The image files of a folder (not its subfolders), sorted by name."""
    if not os.path.isdir(folder):
        raise ValueError(f"image folder {folder!r} does not exist")
    files = sorted(
        os.path.join(folder, f)
        for f in os.listdir(folder)
        if f.lower().endswith(IMAGE_SUFFIXES) and os.path.isfile(os.path.join(folder, f))
    )
    if not files:
        raise ValueError(f"image folder {folder!r} holds no image files ({', '.join(IMAGE_SUFFIXES)})")
    return files


def load_image(path: str, size: int, crop_pct: float, mean: Sequence[float], std: Sequence[float]) -> np.ndarray:
    """One photograph as a normalised (3, size, size) float32 array: the
    shorter side resized (bicubic) to size / crop_pct, then the centre crop."""
    try:
        from PIL import Image
    except ImportError as error:  # pragma: no cover - depends on the environment
        raise ImportError(f"reading images needs Pillow ({error}): pip install pillow") from error
    try:
        with Image.open(path) as image:
            image = image.convert("RGB")
            scale_to = int(round(size / crop_pct))
            w, h = image.size
            if w <= h:
                new = (scale_to, max(1, int(round(h * scale_to / w))))
            else:
                new = (max(1, int(round(w * scale_to / h))), scale_to)
            image = image.resize(new, Image.BICUBIC)
            left = (new[0] - size) // 2
            top = (new[1] - size) // 2
            image = image.crop((left, top, left + size, top + size))
            pixels = np.asarray(image, dtype=np.float32) / np.float32(255.0)
    except (OSError, ValueError, SyntaxError) as error:
        raise ValueError(f"image {path!r} cannot be read: {error}") from None
    pixels = (pixels - np.asarray(mean, np.float32)) / np.asarray(std, np.float32)
    return np.ascontiguousarray(pixels.transpose(2, 0, 1))


class ImageFeeds:
    """Re-iterable calibration feeds from photographs, loaded lazily."""

    def __init__(
        self,
        files: Sequence[str],
        input_name: str,
        size: int = 224,
        crop_pct: float = 0.875,
        mean: Sequence[float] = IMAGENET_MEAN,
        std: Sequence[float] = IMAGENET_STD,
        batch_size: int = 1,
    ) -> None:
        self.files = list(files)
        self.input_name = input_name
        self.size = size
        self.crop_pct = crop_pct
        self.mean = tuple(mean)
        self.std = tuple(std)
        self.batch_size = batch_size

    def __len__(self) -> int:
        return (len(self.files) + self.batch_size - 1) // self.batch_size

    def __iter__(self) -> Iterator[Dict[str, np.ndarray]]:
        for start in range(0, len(self.files), self.batch_size):
            chunk = self.files[start : start + self.batch_size]
            batch = np.stack([load_image(f, self.size, self.crop_pct, self.mean, self.std) for f in chunk])
            yield {self.input_name: batch}


class NpzFeeds:
    """Re-iterable calibration feeds from an .npz archive: one array per model
    input, the samples along axis 0, cut into batches of batch_size."""

    def __init__(self, path: str, batch_size: int = 1) -> None:
        if not os.path.isfile(path):
            raise ValueError(f"npz file {path!r} does not exist")
        try:
            with np.load(path, allow_pickle=False) as archive:
                self.arrays = {k: archive[k] for k in archive.files}
        except (OSError, ValueError, EOFError) as error:
            raise ValueError(f"npz file {path!r} cannot be read: {error}") from None
        if not self.arrays:
            raise ValueError(f"npz file {path!r} holds no arrays")
        counts = {k: (a.shape[0] if a.ndim else 0) for k, a in self.arrays.items()}
        if len(set(counts.values())) != 1 or 0 in counts.values():
            raise ValueError(
                f"npz file {path!r}: every array needs the same number of samples along axis 0, not "
                + ", ".join(f"{k}: {v}" for k, v in counts.items())
            )
        self.samples = next(iter(counts.values()))
        self.batch_size = batch_size

    def __len__(self) -> int:
        return (self.samples + self.batch_size - 1) // self.batch_size

    def __iter__(self) -> Iterator[Dict[str, np.ndarray]]:
        for start in range(0, self.samples, self.batch_size):
            yield {k: np.ascontiguousarray(a[start : start + self.batch_size]) for k, a in self.arrays.items()}
