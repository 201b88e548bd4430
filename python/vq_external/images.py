"""Images as they arrive: a header (h), rows (R) and an end (r) assembled into
one Image value, by the same rule in the blocking and the asyncio
controllers."""

from __future__ import annotations

import datetime
import re
import time
from array import array
from dataclasses import dataclass, field, replace
from typing import Any, Iterator, List, Optional, Sequence, Tuple, Union, overload

from .frames import Frame

PIXEL_FORMATS = ("u8", "u16le", "u16be")
_DTYPES = {"u8": "u1", "u16le": "<u2", "u16be": ">u2"}
# The most an image's header reserves before its rows come; past it the buffer grows.
PREALLOCATE_LIMIT = 16 << 20
_HEADER_SIZE = re.compile(r"(?<![0-9A-Za-z])([0-9]{1,6})[xX]([0-9]{1,6})(?![0-9A-Za-z])")


def header_size(text: str) -> Optional[Tuple[int, int]]:
    """The size an image's header names: its first word WxH of two numbers
    above 0 ("snap-shot 16x8": 16 samples by 8 rows), or None."""
    for match in _HEADER_SIZE.finditer(text):
        width, height = int(match.group(1)), int(match.group(2))
        if width > 0 and height > 0:
            return width, height
    return None


class Rows(Sequence[bytes]):
    """An image's rows in one buffer: a sequence of bytes, one a row, as a
    list of them is (len, index, slices, iteration, == with a list), with
    each row's bytes made only when asked for. data is the rows' bytes end to
    end without a copy. While every row has the same length only that length
    is kept; once they differ, each row's end (8 bytes a row).

    Not thread-safe: the assembler fills it, then hands it out."""

    __slots__ = ("_data", "_size", "_count", "_width", "_ends")

    def __init__(self, rows: Sequence[bytes] = (), capacity: int = 0) -> None:
        self._data = bytearray(capacity)  # the first capacity bytes written in place
        self._size = 0  # bytes of rows held
        self._count = 0
        self._width = -1  # every row's length while they are alike
        self._ends: Optional["array[int]"] = None  # each row's end, once they differ
        for row in rows:
            self.append(row)

    def append(self, row: bytes) -> None:
        """Adds one row (any bytes-like value)."""
        view = memoryview(row).cast("B")
        self.add_run(view, 0, 1, 0, len(view))

    def add_run(self, source: memoryview, first: int, count: int, stride: int,
                width: int) -> None:
        """Adds count rows of width bytes from source: the first at first,
        each stride bytes after the one before."""
        self._note_lengths(count, width)
        if count == 1 or stride == width:  # end to end already
            self._put(source[first:first + count * width])
        else:  # joined first: one call moves them all, one copy into the buffer
            starts = range(first, first + count * stride, stride)
            ends = range(first + width, first + width + count * stride, stride)
            self._put(b"".join(map(source.__getitem__, map(slice, starts, ends))))

    def _put(self, piece: Any) -> None:
        end = self._size + len(piece)
        data = self._data
        if end <= len(data):
            data[self._size:end] = piece
        else:  # past the room the header gave: the bytearray's own growth
            del data[self._size:]
            data += piece
        self._size = end

    def extend(self, other: "Rows") -> None:
        """Adds the rows of other."""
        if other.alike and other._count:
            with memoryview(other._data) as view:
                self.add_run(view, 0, other._count, other._width, other._width)
        elif not other.alike:
            for row in other:
                self.append(row)

    def _note_lengths(self, count: int, width: int) -> None:
        if self._ends is None and self._width in (-1, width):
            self._width = width
        else:
            if self._ends is None:
                self._ends = array("q", range(self._width, self._size + 1, self._width)
                                   if self._width > 0 else [0] * self._count)
            self._ends.extend(range(self._size + width, self._size + count * width + 1, width)
                              if width > 0 else [self._size] * count)
        self._count += count

    def finish(self) -> None:
        """Gives back the room the header named that the rows did not fill."""
        del self._data[self._size:]

    @property
    def data(self) -> memoryview:
        """The rows' bytes end to end, without a copy (read-only; no row can
        be added while it is held)."""
        return memoryview(self._data)[:self._size].toreadonly()

    @property
    def alike(self) -> bool:
        """True when every row has the same length."""
        return self._ends is None

    def longest(self) -> int:
        """The length of the longest row (0 without rows)."""
        if self._ends is None:
            return max(self._width, 0)
        ends = self._ends
        return max((ends[i] - (ends[i - 1] if i else 0) for i in range(len(ends))), default=0)

    def _span(self, index: int) -> Tuple[int, int]:
        if self._ends is None:
            return index * self._width, (index + 1) * self._width
        return (self._ends[index - 1] if index else 0), self._ends[index]

    def __len__(self) -> int:
        return self._count

    @overload
    def __getitem__(self, index: int) -> bytes: ...

    @overload
    def __getitem__(self, index: slice) -> List[bytes]: ...

    def __getitem__(self, index: Union[int, slice]) -> Union[bytes, List[bytes]]:
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(self._count))]
        if index < 0:
            index += self._count
        if not 0 <= index < self._count:
            raise IndexError("row index out of range")
        start, end = self._span(index)
        return bytes(self._data[start:end])

    def __iter__(self) -> Iterator[bytes]:
        for index in range(self._count):
            start, end = self._span(index)
            yield bytes(self._data[start:end])

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Rows):
            return self.data == other.data and list(self) == list(other)
        if isinstance(other, (list, tuple)):
            return len(other) == self._count and all(a == b for a, b in zip(self, other))
        return NotImplemented

    def __repr__(self) -> str:
        return "Rows(%d rows, %d bytes)" % (self._count, self._size)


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
    rows: Sequence[bytes]  # a list, or the assembler's Rows (one buffer)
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
        return _longest(self.rows) // size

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
        rows = self.rows
        width = _longest(rows) // size * size
        if isinstance(rows, Rows) and rows.alike and width == rows.longest():
            data: Any = rows.data  # rows of one length: the buffer itself, no copy
        else:
            data = b"".join(bytes(r[:width]).ljust(width, b"\0") for r in rows)
        return numpy.frombuffer(data, dtype=_DTYPES[pixel]).reshape(len(rows), -1)


def _longest(rows: Sequence[bytes]) -> int:
    if isinstance(rows, Rows):
        return rows.longest()
    return max((len(r) for r in rows), default=0)


def _room(header: str, pixel: str) -> int:
    """The bytes of rows an image's header names (WxH samples), at most
    PREALLOCATE_LIMIT; 0 where it names none."""
    size = header_size(header)
    if size is None:
        return 0
    sample = 2 if "u16" in header or pixel != "u8" else 1
    return min(size[0] * size[1] * sample, PREALLOCATE_LIMIT)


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
            text = frame.text
            self._open = Image(text, Rows(capacity=_room(text, self.pixel)), frame.time,
                               frame.time + offset, connection=self.connection,
                               pixel=self.pixel)
        elif frame.type == "R" and self._open is not None:
            self._rows().append(frame.payload)
        elif frame.type == "r" and self._open is not None:
            done.append(self._close())
        return done

    def add_run(self, source: memoryview, first: int, count: int, stride: int,
                width: int) -> None:
        """Rows straight from the bytes received, without a Frame each (see
        Rows.add_run); only while an image is open."""
        self._rows().add_run(source, first, count, stride, width)

    def add_rows(self, rows: Rows) -> None:
        """Adds rows to the open image (only while one is open)."""
        self._rows().extend(rows)

    def _rows(self) -> Rows:
        assert self._open is not None and isinstance(self._open.rows, Rows)
        return self._open.rows

    def _close(self) -> Image:
        image = self._open
        assert image is not None
        self._rows().finish()
        self._open = None
        return image

    @property
    def in_progress(self) -> bool:
        """True while an image has its header but not its end."""
        return self._open is not None

    def cut(self) -> Optional[Image]:
        """The image in progress, marked partial, or None."""
        return self._cut() if self._open is not None else None

    def _cut(self) -> Image:
        return replace(self._close(), partial=True)


def as_array(images: Sequence[Image], pixel: str = "u8") -> Tuple[Any, List[float]]:
    """The images as one 3-D numpy array (pages, height, width) and their
    arrival times in seconds since the first: what images(n, pixel=...)
    returned before it returned Image values. Needs numpy."""
    numpy = _numpy()
    first = images[0].time if images else 0.0
    return (numpy.stack([image.array(pixel) for image in images]),
            [image.time - first for image in images])
