"""Image stacks that ImageJ opens as one, written as they grow, in the
layout of the client's --stack: the TIFF header, the first page's directory
in a fixed room at the start, every page's samples contiguous from byte
4096. After each page the first directory is rewritten with the page count
(images=), so that ImageJ and tifffile see every completed page at any
moment, also after a kill; at close() the other directories, the slice
labels and each PageName follow the samples. Each page's metadata is a line
of FILE.jsonl beside it. Standard library only: numpy and tifffile are not
needed to write."""

from __future__ import annotations

import json
import os
import struct
import time
from typing import Any, List, Optional, Sequence, Tuple

from .images import Image, iso_utc

SAMPLES_START = 4096  # where the first page's samples start
CLASSIC_LIMIT = 1 << 32  # classic TIFF keeps offsets in 32 bits
DIRECTORY_ROOM = 4096  # a page's directory and label, at most
METADATA_ROOM = 65536  # the first page's description and metadata
DEFAULT_SYNC = 5.0  # seconds: page data reaches the disk at least this often
# The client's --finish-stack completes a stack whose Software begins so.
SOFTWARE = "vq_tamsil_external stack, by vq_external"

_BYTE, _ASCII, _SHORT, _LONG = 1, 2, 3, 4
_SUBFILE, _WIDTH, _LENGTH, _BITS, _COMPRESSION, _PHOTOMETRIC = 254, 256, 257, 258, 259, 262
_DESCRIPTION, _STRIP_OFFSETS, _SAMPLES, _ROWS_PER_STRIP, _STRIP_COUNTS = 270, 273, 277, 278, 279
_MAX_SAMPLE, _PAGE_NAME, _SOFTWARE, _DATE_TIME = 281, 285, 305, 306
_IJ_COUNTS, _IJ_DATA = 50838, 50839
_IJ_MAGIC, _IJ_LABELS = 0x494A494A, 0x6C61626C  # "IJIJ", "labl"


def _write_at(fd: int, data: bytes, offset: int) -> None:
    """All of data at offset: a short write is written on, never taken for a
    whole one (OSError, such as a full disk, is raised)."""
    view = memoryview(data)
    while view:
        done = os.pwrite(fd, view, offset)
        view, offset = view[done:], offset + done


def _append(fd: int, data: bytes) -> None:
    """All of data at the end of an append-only file, as _write_at."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


class _Directory:
    """One directory, its entries sorted by tag, values that do not fit in
    an entry placed after it (classic TIFF, little-endian)."""

    def __init__(self, at: int) -> None:
        self.at = at
        self.entries: List[Tuple[int, int, int, Optional[bytes], int]] = []

    def number(self, tag: int, kind: int, value: int) -> None:
        self.entries.append((tag, kind, 1, None, value))

    def data(self, tag: int, kind: int, count: int, data: bytes) -> None:
        self.entries.append((tag, kind, count, data, 0))

    def placed(self, tag: int, kind: int, count: int, data: bytes, tail: bytearray,
               tail_at: int) -> None:
        """A value that stands in tail (written at tail_at) unless it fits."""
        if len(data) <= 4:
            return self.data(tag, kind, count, data)
        if len(tail) % 2:
            tail.append(0)
        self.entries.append((tag, kind, count, None, tail_at + len(tail)))
        tail += data

    def _head_size(self) -> int:
        return 2 + 12 * len(self.entries) + 4

    def size(self) -> int:
        return self._head_size() + sum((len(d) + 1) & ~1 for _, _, _, d, _ in self.entries
                                       if d is not None and len(d) > 4)

    def build(self, next_at: int) -> bytes:
        head, tail = bytearray(struct.pack("<H", len(self.entries))), bytearray()
        out_of_line = self.at + self._head_size()
        for tag, kind, count, data, value in sorted(self.entries, key=lambda e: e[0]):
            head += struct.pack("<HHI", tag, kind, count)
            if data is None:
                head += struct.pack("<I", value)
            elif len(data) <= 4:
                head += data.ljust(4, b"\0")
            else:
                head += struct.pack("<I", out_of_line + len(tail))
                tail += data
                if len(tail) % 2:
                    tail.append(0)
        return bytes(head + struct.pack("<I", next_at) + tail)


def imagej_description(pages: int, depth: int, times_ms: Sequence[float],
                       start_iso: str = "") -> str:
    """The ImageJ description of a stack: the client's keys and order."""
    text = ("ImageJ=1.11a\nimages=%d\nframes=%d\nmode=grayscale\nloop=false\nmin=0.0\n"
            "max=%d.0\n" % (pages, pages, (1 << depth) - 1))
    if len(times_ms) >= 2:
        gaps = sorted(b - a for a, b in zip(times_ms, times_ms[1:]))
        mid = len(gaps) // 2
        median = gaps[mid] if len(gaps) % 2 else (gaps[mid - 1] + gaps[mid]) / 2
        if median > 0:  # the median gap: one late page leaves the time axis as it is
            text += "finterval=%s\n" % ("%.6g" % (median / 1000.0))
    if start_iso:
        text += "start=%s\n" % start_iso
    return text


def stack_file_name(path: str, n: int) -> str:
    """The n-th file of a stack (from 1): FILE, then FILE-2.tif, ..."""
    if n <= 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-%d%s" % (stem, n, ext or ".tif")


class _File:
    """One file of the stack in progress."""

    def __init__(self, path: str, sample: int, bits: int) -> None:
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            self.sidecar = os.open(path + ".jsonl",
                                   os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        except OSError:
            os.close(self.fd)
            os.unlink(path)
            raise
        self.sample, self.bits = sample, bits
        self.width = self.height = 0
        self.pages: List[Tuple[int, str, float]] = []  # offset, label, ms
        self.data_end = SAMPLES_START
        self.partial = 0
        self.start_iso = self.date_time = ""

    def page_fields(self, d: _Directory, offset: int) -> None:
        d.number(_SUBFILE, _LONG, 0)
        d.number(_WIDTH, _LONG, self.width)
        d.number(_LENGTH, _LONG, self.height)
        d.number(_BITS, _SHORT, self.sample * 8)
        d.number(_COMPRESSION, _SHORT, 1)
        d.number(_PHOTOMETRIC, _SHORT, 1)  # black is zero
        d.number(_STRIP_OFFSETS, _LONG, offset)
        d.number(_SAMPLES, _SHORT, 1)
        d.number(_ROWS_PER_STRIP, _LONG, self.height)
        d.number(_STRIP_COUNTS, _LONG, self.width * self.height * self.sample)
        if self.bits:
            d.number(_MAX_SAMPLE, _SHORT, (1 << self.bits) - 1)

    def head(self, tail: Optional[bytearray] = None, tail_at: int = 0,
             next_at: int = 0) -> bytes:
        """The header and the first directory; with tail, the labels too."""
        from . import __version__

        d = _Directory(8)
        self.page_fields(d, self.pages[0][0])
        depth = self.bits or self.sample * 8
        text = imagej_description(len(self.pages), depth, [p[2] for p in self.pages],
                                  self.start_iso).encode() + b"\0"
        d.data(_DESCRIPTION, _ASCII, len(text), text)
        software = ("%s %s" % (SOFTWARE, __version__)).encode() + b"\0"
        d.data(_SOFTWARE, _ASCII, len(software), software)
        if self.date_time:
            stamp = self.date_time.encode() + b"\0"
            d.data(_DATE_TIME, _ASCII, len(stamp), stamp)
        if tail is not None:
            label = self.pages[0][1].encode() + b"\0"
            d.placed(_PAGE_NAME, _ASCII, len(label), label, tail, tail_at)
            labels = [p[1].encode("utf-16-le") for p in self.pages]
            counts = struct.pack("<%dI" % (len(labels) + 1), 12, *map(len, labels))
            data = struct.pack("<III", _IJ_MAGIC, _IJ_LABELS, len(labels)) + b"".join(labels)
            d.placed(_IJ_COUNTS, _LONG, len(labels) + 1, counts, tail, tail_at)
            d.placed(_IJ_DATA, _BYTE, len(data), data, tail, tail_at)
        out = b"II*\0" + struct.pack("<I", 8) + d.build(next_at)
        if len(out) > SAMPLES_START:
            raise OSError("the first directory outgrows its room")
        return out

    def finish(self) -> None:
        """The other directories and the labels after the samples, then the
        first directory pointing at them; the file ends there."""
        tail_at = (self.data_end + 1) & ~1
        tail = bytearray()
        at = tail_at
        for i, (offset, label, _) in enumerate(self.pages[1:], start=1):
            d = _Directory(at)
            self.page_fields(d, offset)
            name = label.encode() + b"\0"
            d.data(_PAGE_NAME, _ASCII, len(name), name)
            tail += d.build(at + d.size() if i + 1 < len(self.pages) else 0)
            at = tail_at + len(tail)
        head = self.head(tail, tail_at, tail_at if len(self.pages) > 1 else 0)
        _write_at(self.fd, bytes(tail), tail_at)
        os.ftruncate(self.fd, tail_at + len(tail))
        os.fdatasync(self.fd)
        _write_at(self.fd, head, 0)
        os.fdatasync(self.fd)


class StackWriter:
    """Writes images as the pages of one ImageJ stack as they come, in
    bounded memory (one page at a time), with the client's --stack layout,
    metadata and crash rules. A context manager; write(image) adds a page.

    bits: significant bits of 16-bit samples (MaxSampleValue and the display
    range). pixel: the samples' format when it is not the image's own (u8,
    u16le, u16be; u16be is stored little-endian). sync: fdatasync at most
    this many seconds apart (0: every page). A page smaller than the first
    is padded with zeros and marked partial; a larger one, or one that would
    take the file past 4 GiB, starts FILE-2.tif. FILE and FILE.jsonl are
    never overwritten (FileExistsError)."""

    def __init__(self, path: str, bits: Optional[int] = None, pixel: Optional[str] = None,
                 sync: float = DEFAULT_SYNC) -> None:
        if os.path.exists(path) or os.path.exists(path + ".jsonl"):
            raise FileExistsError("%s or its .jsonl exists, and is never overwritten" % path)
        self.path = path
        self.bits = bits or 0
        self.pixel = pixel
        self.sync = sync
        self.files: List[str] = []  # the stack's files finished so far
        self.pages = 0
        self._file: Optional[_File] = None
        self._first_time: Optional[float] = None
        self._last_sync = -1.0

    def __enter__(self) -> "StackWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def write(self, image: Image) -> None:
        """Adds the image as the next page."""
        pixel = self.pixel or image.pixel
        sample = 1 if pixel == "u8" else 2
        width = max((len(r) for r in image.rows), default=0) // sample
        if width == 0 or not image.rows:
            return  # an image without rows is no page
        if self._first_time is None:
            self._first_time = image.time
        f = self._file
        larger = f is not None and f.pages and (width > f.width or len(image.rows) > f.height)
        if f is not None and f.pages and not larger:
            room = METADATA_ROOM + (len(f.pages) + 1) * (DIRECTORY_ROOM + len(image.header) + 64)
            larger = f.data_end + f.width * f.height * sample + room > CLASSIC_LIMIT
        if f is None or larger or f.sample != sample:
            # The next file is there before this one is finished, so that a
            # reader that follows the stack sees where it goes on.
            number = len(self.files) + (2 if f is not None and f.pages else 1)
            following = _File(stack_file_name(self.path, number), sample, self.bits)
            self._finish_file()
            f = self._file = following
        self._add_page(f, image, pixel, width)

    def _add_page(self, f: _File, image: Image, pixel: str, width: int) -> None:
        sample = f.sample
        if not f.pages:
            f.width, f.height = width, len(image.rows)
            f.start_iso = iso_utc(image.wall)
            f.date_time = time.strftime("%Y:%m:%d %H:%M:%S", time.gmtime(image.wall))
        row_bytes = f.width * sample
        data = bytearray()
        for row in image.rows:
            piece = bytearray(row[:row_bytes].ljust(row_bytes, b"\0"))
            if pixel == "u16be":  # the file is little-endian
                piece[0::2], piece[1::2] = piece[1::2], piece[0::2]
            data += piece
        data += bytes((f.height - len(image.rows)) * row_bytes)
        partial = image.partial or len(image.rows) < f.height or width < f.width
        offset = f.data_end
        _write_at(f.fd, bytes(data), offset)
        ms = (image.time - self._first_time) * 1000 if self._first_time is not None else 0.0
        label = "t=%.3f ms %s" % (ms, iso_utc(image.wall))
        if partial:
            label += " partial %d/%d rows" % (len(image.rows), f.height)
        if image.connection > 1:
            label += " connection %d" % image.connection
        text = image.header.split("\0", 1)[0]
        if text:
            label += " " + text
        f.pages.append((offset, label, ms))
        f.data_end = offset + len(data)
        f.partial += partial
        self.pages += 1
        line = {"page": len(f.pages), "ms": round(ms, 3), "time": iso_utc(image.wall),
                "rows": len(image.rows), "height": f.height, "width": f.width,
                "partial": partial, "connection": image.connection, "text": text,
                "label": label}
        _append(f.sidecar,
                 (json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n").encode())
        now = time.monotonic()
        if self.sync <= 0 or self._last_sync < 0 or now - self._last_sync >= self.sync:
            os.fdatasync(f.fd)  # the samples first, then the count that names them
            os.fdatasync(f.sidecar)
            self._last_sync = now
        _write_at(f.fd, f.head(), 0)

    def _finish_file(self) -> None:
        f, self._file = self._file, None
        if f is None:
            return
        try:
            if f.pages:
                f.finish()
        finally:
            os.close(f.fd)
            os.close(f.sidecar)
        if f.pages:
            self.files.append(f.path)
        else:
            os.unlink(f.path)
            os.unlink(f.path + ".jsonl")

    def close(self) -> None:
        """Finishes the stack: every TIFF reader then sees every page."""
        self._finish_file()


def save_stack(path: str, images: Any, bits: Optional[int] = None,
               times: Optional[Sequence[float]] = None, pixel: Optional[str] = None) -> None:
    """Writes images as an ImageJ stack through StackWriter: a list of Image,
    or a 3-D array (pages, height, width) of uint8 or uint16 with times in
    seconds (arrays need numpy)."""
    with StackWriter(path, bits=bits, pixel=pixel) as stack:
        for image in _as_images(images, times):
            stack.write(image)


def _as_images(images: Any, times: Optional[Sequence[float]]) -> List[Image]:
    if isinstance(images, (list, tuple)) and all(isinstance(i, Image) for i in images):
        return list(images)
    try:
        import numpy
    except ImportError as missing:
        raise ImportError("save_stack of an array needs the package numpy: %s"
                          % missing) from missing
    data = numpy.asarray(images)
    if data.ndim != 3 or data.dtype not in (numpy.uint8, numpy.uint16):
        raise ValueError("images are pages x height x width of uint8 or uint16")
    pixel = "u8" if data.dtype == numpy.uint8 else "u16le"
    wall = time.time()
    stamps = list(times) if times is not None else [0.0] * len(data)
    return [Image("", [row.astype(data.dtype.newbyteorder("<")).tobytes() for row in page],
                  stamps[i], wall + stamps[i], pixel=pixel) for i, page in enumerate(data)]
