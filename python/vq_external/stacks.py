"""Image stacks that ImageJ opens as one: the pages of a time series in one
TIFF with the ImageJ keys, through tifffile (an optional package)."""

from __future__ import annotations

from typing import Any, Optional, Sequence


def save_stack(path: str, images: Any, bits: Optional[int] = None,
               times: Optional[Sequence[float]] = None) -> None:
    """Writes images (a 3-D array: pages, height, width, of uint8 or uint16)
    as an ImageJ stack: images= and frames=, the display range 0 to 2^bits-1
    (or the sample type's), finterval= when times (seconds) have even gaps,
    and each page's time as its slice label. Raises ImportError naming
    tifffile where it is not installed."""
    try:
        import numpy
        import tifffile
    except ImportError as missing:
        raise ImportError("save_stack needs the package tifffile (and numpy): %s"
                          % missing) from missing
    data = numpy.asarray(images)
    if data.ndim != 3 or data.dtype not in (numpy.uint8, numpy.uint16):
        raise ValueError("images are pages x height x width of uint8 or uint16")
    depth = bits if bits is not None else data.dtype.itemsize * 8
    metadata = {"axes": "TYX", "mode": "grayscale", "loop": False,
                "min": 0.0, "max": float((1 << depth) - 1)}
    if times is not None and len(times) > 1:
        gaps = [b - a for a, b in zip(times, times[1:])]
        mean = (times[-1] - times[0]) / (len(times) - 1)
        if mean > 0 and max(gaps) - min(gaps) <= max(0.002, mean / 10):
            metadata["finterval"] = mean
        metadata["Labels"] = ["t=%.3f ms" % (t * 1000) for t in times]
    tifffile.imwrite(path, data, imagej=True, metadata=metadata)
