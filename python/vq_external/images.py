"""Images as they arrive: a header (h), rows (R) and an end (r) assembled into
one Image value, by the same rule in the blocking and the asyncio
controllers."""

from __future__ import annotations

import datetime
import time
from dataclasses import dataclass, field, replace
from typing import Any, List, Optional, Sequence, Tuple

from .frames import Frame

PIXEL_FORMATS = ("u8", "u16le", "u16be")
_DTYPES = {"u8": "u1", "u16le": "<u2", "u16be": ">u2"}


def check_pixel(pixel: str) -> None:
    """ValueError unless pixel names a sample format: u8, u16le or u16be."""
    if pixel not in PIXEL_FORMATS:
        raise ValueError("pixel is one of %s" % ", ".join(PIXEL_FORMATS))


def _numpy() -> Any:
    try:
        import numpy
    except ImportError as missing:
        raise ImportError("image samples as arrays need the package numpy: %s"
                          % missing) from missing
    return numpy


def iso_utc(epoch_seconds: float) -> str:
    """An ISO-8601 UTC time to the millisecond: 2026-12-19T10:15:00.612Z."""
    moment = datetime.datetime.fromtimestamp(epoch_seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + "%03dZ" % (moment.microsecond // 1000)


@dataclass(repr=False)
class Image:
    """One image: its header's text, its rows as the bytes that arrived, when
    its header arrived (time: time.monotonic(); wall: seconds since the epoch,
    iso: the same as ISO-8601 UTC), whether it is partial (cut by a lost
    connection or by the next header), the connection it came on (from 1),
    the sample format of samples (pixel: u8, u16le, u16be), and a stack
    page's label where follow() read it."""

    header: str
    rows: List[bytes]
    time: float = 0.0
    wall: float = 0.0
    partial: bool = False
    connection: int = 1
    pixel: str = "u8"
    label: str = ""  # a stack page's label, from follow()

    def __repr__(self) -> str:
        return "<Image %r: %d rows, %d samples wide, %s%s%s>" % (
            self.header, len(self.rows), self.width, self.iso,
            ", partial" if self.partial else "",
            ", connection %d" % self.connection if self.connection > 1 else "")

    @property
    def iso(self) -> str:
        """When the header arrived, as ISO-8601 UTC."""
        return iso_utc(self.wall)

    @property
    def width(self) -> int:
        """The widest row, in samples."""
        size = 1 if self.pixel == "u8" else 2
        return max((len(r) for r in self.rows), default=0) // size

    @property
    def samples(self) -> Any:  # numpy.ndarray
        """The rows as a 2-D numpy array of the image's sample format; rows
        shorter than the widest are padded with zeros (the client's rule).
        Raises ImportError naming numpy where it is not installed."""
        return self.array(self.pixel)

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        """numpy.asarray(image) and tifffile.imwrite(path, image) take the
        samples, as they took the array image(pixel=...) once returned."""
        samples = self.samples
        return samples if dtype is None else samples.astype(dtype)

    def array(self, pixel: Optional[str] = None) -> Any:
        """The rows as a 2-D numpy array of the given sample format (the
        image's own by default); short rows padded with zeros. Needs numpy."""
        pixel = self.pixel if pixel is None else pixel
        check_pixel(pixel)
        numpy = _numpy()
        size = 1 if pixel == "u8" else 2
        width = max((len(r) for r in self.rows), default=0) // size * size
        data = b"".join(r[:width].ljust(width, b"\0") for r in self.rows)
        return numpy.frombuffer(data, dtype=_DTYPES[pixel]).reshape(len(self.rows), -1)


@dataclass
class ImageAssembler:
    """Frames in, images out: h begins an image, R adds a row, r ends it. A
    header while an image is open cuts that one (partial); so does cut(), at
    a lost connection. No I/O."""

    pixel: str = "u8"
    connection: int = 1
    _open: Optional[Image] = field(default=None, repr=False)

    def feed(self, frame: Frame) -> List[Image]:
        """The images this frame completes or cuts (at most two)."""
        done: List[Image] = []
        if frame.type == "h":
            if self._open is not None:
                done.append(self._cut())
            offset = time.time() - time.monotonic()
            self._open = Image(frame.text, [], frame.time, frame.time + offset,
                               connection=self.connection, pixel=self.pixel)
        elif frame.type == "R" and self._open is not None:
            self._open.rows.append(frame.payload)
        elif frame.type == "r" and self._open is not None:
            done.append(self._open)
            self._open = None
        return done

    @property
    def in_progress(self) -> bool:
        """True while an image has its header but not its end."""
        return self._open is not None

    def cut(self) -> Optional[Image]:
        """The image in progress, marked partial, or None."""
        return self._cut() if self._open is not None else None

    def _cut(self) -> Image:
        image = replace(self._open, partial=True)
        self._open = None
        return image


def as_array(images: Sequence[Image], pixel: str = "u8") -> Tuple[Any, List[float]]:
    """The images as one 3-D numpy array (pages, height, width) and their
    arrival times in seconds since the first: what images(n, pixel=...)
    returned before it returned Image values. Needs numpy."""
    numpy = _numpy()
    first = images[0].time if images else 0.0
    return (numpy.stack([image.array(pixel) for image in images]),
            [image.time - first for image in images])
