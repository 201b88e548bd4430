"""Image stacks that ImageJ opens as one, written as they grow, in the
layout of the client's --stack: the TIFF header, the first page's directory
in a fixed room at the start, every page's samples contiguous from byte
4096. After each page the first directory is rewritten with the page count
(images=), so that ImageJ and tifffile see every completed page at any
moment, also after a kill; at close() the other directories, the slice
labels and each PageName follow the samples. Each page's metadata is a line
of FILE.jsonl beside it. With ome=True the stack is an OME-TIFF in the
layout of the client's --ome: OME-XML in two padded rooms that take turns,
each page's directory written as the page ends. Standard library only:
numpy and tifffile are not needed to write."""

from __future__ import annotations

import heapq
import json
import os
import struct
import time
import uuid
from typing import Any, List, Optional, Sequence, Tuple

from .images import Image, header_size, iso_utc  # noqa: F401 (header_size: here too)

SAMPLES_START = 4096  # where the first page's samples start
CLASSIC_LIMIT = 1 << 32  # classic TIFF keeps offsets in 32 bits
DIRECTORY_ROOM = 4096  # a page's directory and label, at most
METADATA_ROOM = 65536  # the first page's description and metadata
DEFAULT_SYNC = 5.0  # seconds: page data reaches the disk at least this often
# The largest page a header's WxH may give a cut first image (the client's).
MAX_HEADER_ROW_BYTES, MAX_HEADER_ROWS = 1 << 16, 1 << 16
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

    def elsewhere(self, tag: int, kind: int, count: int, offset: int) -> None:
        """A value written at offset, outside the directory."""
        self.entries.append((tag, kind, count, None, offset))

    def next_at(self) -> int:
        """Where the next-directory offset stands in the file."""
        return self.at + self._head_size() - 4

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
                       start_iso: str = "", run: str = "") -> str:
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
    if run:
        text += "run=%s\n" % run
    return text


# ---- OME-TIFF (ome=True): the client's --ome layout --------------------------------

OME_NAMESPACE = "http://www.openmicroscopy.org/Schemas/OME/2016-06"
FIRST_GAP = 4096  # each gap of the first room, in bytes (doubled as it fills)
_COUNT_SLOT, _INCREMENT_SLOT, _FINISHED_SLOT = 24, 64, 28


def _xml_escaped(text: str) -> str:
    return (text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;").replace("\t", "&#9;").replace("\n", "&#10;")
            .replace("\r", "&#13;"))


def _xml_text_ok(text: str) -> bool:
    return all(c in "\t\n\r" or (" " <= c and c not in "\ufffe\uffff"
                                   and not "\ud800" <= c <= "\udfff") for c in text)


def _is_uuid(text: str) -> bool:
    parts = text.split("-")
    return (len(text) == 36 and [len(p) for p in parts] == [8, 4, 4, 4, 12]
            and all(c in "0123456789abcdefABCDEF" for c in "".join(parts)))


def seconds_of_ms(ms: float) -> str:
    """ms rounded as the sidecar has them (three decimals) as seconds, the
    same digits: "1234.567" is "1.234567"."""
    micros = round(round(ms, 3) * 1000)
    sign = "-" if micros < 0 else ""
    whole, part = divmod(abs(micros), 1000000)
    return "%s%d.%06d" % (sign, whole, part)


class _Median:
    """The median of the gaps as they come: two heaps, O(log n) a gap."""

    def __init__(self) -> None:
        self.lower: List[float] = []  # negated: the largest on top
        self.upper: List[float] = []

    def add(self, value: float) -> None:
        if not self.lower or value <= -self.lower[0]:
            heapq.heappush(self.lower, -value)
        else:
            heapq.heappush(self.upper, value)
        if len(self.lower) > len(self.upper) + 1:
            heapq.heappush(self.upper, -heapq.heappop(self.lower))
        elif len(self.upper) > len(self.lower):
            heapq.heappush(self.lower, -heapq.heappop(self.upper))

    def median(self) -> Optional[float]:
        if not self.lower:
            return None
        if len(self.lower) > len(self.upper):
            return -self.lower[0]
        return (-self.lower[0] + self.upper[0]) / 2


class _OmeDocument:
    """The OME-XML of one file, laid out in a room: fixed text, slots padded
    with blanks, a gap for the Planes and one for their MapAnnotations."""

    def __init__(self, name: str, creator: str, run_id: str, width: int, height: int,
                 sixteen: bool, bits: int, acquired: str) -> None:
        self.name, self.creator, self.run_id = name, creator, run_id
        self.width, self.height, self.sixteen, self.bits = width, height, sixteen, bits
        self.acquired = acquired
        self.planes: List[bytes] = []
        self.notes: List[bytes] = []
        self.plane_bytes = self.note_bytes = 0
        self.plane_gap = self.note_gap = FIRST_GAP
        self.gaps = _Median()
        self.last_ms = 0.0
        self.finished = False

    def add(self, delta_t: str, ms: float, text: str, partial: bool) -> None:
        if self.planes:
            self.gaps.add(ms - self.last_ms)
        self.last_ms = ms
        t = len(self.planes)
        plane = ('<Plane TheZ="0" TheT="%d" TheC="0" DeltaT="%s" DeltaTUnit="s">'
                 '<AnnotationRef ID="Annotation:%d"/></Plane>\n' % (t, delta_t, t))
        if _xml_text_ok(text):
            value = '<M K="text">%s</M>' % _xml_escaped(text)
        else:
            value = '<M K="text_hex">%s</M>' % text.encode("utf-8", "surrogateescape").hex()
        note = ('<MapAnnotation ID="Annotation:%d"><Value>%s<M K="partial">%s</M></Value>'
                '</MapAnnotation>\n' % (t, value, "true" if partial else "false"))
        self.planes.append(plane.encode())
        self.notes.append(note.encode())
        self.plane_bytes += len(self.planes[-1])
        self.note_bytes += len(self.notes[-1])

    def fits(self) -> bool:
        return self.plane_bytes <= self.plane_gap and self.note_bytes <= self.note_gap

    def grow(self) -> None:
        while self.plane_bytes > self.plane_gap:
            self.plane_gap *= 2
        while self.note_bytes > self.note_gap:
            self.note_gap *= 2

    def _slots(self) -> Tuple[bytes, bytes, bytes, bytes]:
        size = ('SizeT="%d"' % len(self.planes)).ljust(_COUNT_SLOT)
        count = ('PlaneCount="%d"' % len(self.planes)).ljust(_COUNT_SLOT)
        median = self.gaps.median()
        increment = ""
        if median is not None and median > 0:
            increment = 'TimeIncrement="%s" TimeIncrementUnit="s"' % ("%.6g" % (median / 1000))
        finished = ('<M K="finished">%s</M>' % ("true" if self.finished else "false"))
        return (size.encode(), increment.ljust(_INCREMENT_SLOT).encode(), count.encode(),
                finished.ljust(_FINISHED_SLOT).encode())

    def _fixed(self) -> List[bytes]:
        uuid = ' UUID="urn:uuid:%s"' % self.run_id if _is_uuid(self.run_id) else ""
        run = _xml_escaped(self.run_id) if _xml_text_ok(self.run_id) else ""
        head = ('<?xml version="1.0" encoding="UTF-8"?>\n<OME xmlns="%s" '
                'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
                'xsi:schemaLocation="%s %s/ome.xsd"%s Creator="%s">\n'
                '<Image ID="Image:0" Name="%s"><AcquisitionDate>%s</AcquisitionDate>\n'
                '<Pixels ID="Pixels:0" DimensionOrder="XYCZT" Type="%s" SignificantBits="%d" '
                'Interleaved="false" BigEndian="false" SizeX="%d" SizeY="%d" SizeC="1" '
                'SizeZ="1" ' % (OME_NAMESPACE, OME_NAMESPACE, OME_NAMESPACE, uuid,
                                _xml_escaped(self.creator), _xml_escaped(self.name),
                                self.acquired, "uint16" if self.sixteen else "uint8",
                                self.bits, self.width, self.height))
        channel = '>\n<Channel ID="Channel:0:0" SamplesPerPixel="1"/>\n<TiffData IFD="0" '
        notes_head = ('</Pixels></Image>\n<StructuredAnnotations>\n<MapAnnotation '
                      'ID="Annotation:Stack"><Value><M K="run">%s</M>' % run)
        return [p.encode() for p in (head, " ", channel, "/>\n", notes_head,
                                     "</Value></MapAnnotation>\n",
                                     "</StructuredAnnotations>\n</OME>\n")]

    def _positions(self) -> Tuple[int, int, int, int, int, int, int]:
        head, pixels_end, channel, planes_head, notes_head, finished_end, tail = self._fixed()
        size_at = len(head)
        increment_at = size_at + _COUNT_SLOT + len(pixels_end)
        count_at = increment_at + _INCREMENT_SLOT + len(channel)
        planes_at = count_at + _COUNT_SLOT + len(planes_head)
        finished_at = planes_at + self.plane_gap + len(notes_head)
        notes_at = finished_at + _FINISHED_SLOT + len(finished_end)
        total = notes_at + self.note_gap + len(tail) + 1
        return size_at, increment_at, count_at, planes_at, finished_at, notes_at, total

    def room_size(self) -> int:
        return self._positions()[6]

    def room_text(self) -> bytes:
        head, pixels_end, channel, planes_head, notes_head, finished_end, tail = self._fixed()
        size, increment, count, finished = self._slots()
        return (head + size + pixels_end + increment + channel + count + planes_head
                + b"".join(self.planes).ljust(self.plane_gap) + notes_head + finished
                + finished_end + b"".join(self.notes).ljust(self.note_gap) + tail + b"\0")

    def edits_since(self, start: int) -> List[Tuple[int, bytes]]:
        size_at, increment_at, count_at, planes_at, finished_at, notes_at, _ = self._positions()
        planes, notes = b"".join(self.planes[start:]), b"".join(self.notes[start:])
        edits = []
        if planes:
            edits.append((planes_at + self.plane_bytes - len(planes), planes))
            edits.append((notes_at + self.note_bytes - len(notes), notes))
        size, increment, count, finished = self._slots()
        return edits + [(size_at, size), (increment_at, increment), (count_at, count),
                        (finished_at, finished)]


class _OmeRooms:
    """The two rooms of a file: a page goes into the room no reader is sent
    to; when a gap is full both are written anew at the end of the file."""

    def __init__(self, document: _OmeDocument) -> None:
        self.document = document
        self.at = [0, 0]
        self.holds = [0, 0]
        self.size = 0
        self.current = 0
        self.made = False

    def update(self, fd: int, end: int) -> int:
        """Brings the other room up to the document; returns the new end."""
        doc = self.document
        if self.made and doc.fits():
            target = 1 - self.current
            for at, data in doc.edits_since(self.holds[target]):
                _write_at(fd, data, self.at[target] + at)
            self.holds[target] = len(doc.planes)
            self.current = target
            return end
        while not doc.fits():
            doc.grow()
        self.made = False  # until both are written: the old ones take no edit of the new layout
        text = doc.room_text()
        first = (end + 1) & ~1
        second = (first + len(text) + 1) & ~1
        _write_at(fd, text, first)
        _write_at(fd, text, second)
        self.at = [first, second]
        self.holds = [len(doc.planes)] * 2
        self.size, self.current, self.made = len(text), 0, True
        return second + len(text)

    def room_at(self) -> int:
        return self.at[self.current]
def stack_file_name(path: str, n: int) -> str:
    """The n-th file of a stack (from 1): FILE, then FILE-2.tif, ..."""
    if n <= 1:
        return path
    stem, ext = os.path.splitext(path)
    return "%s-%d%s" % (stem, n, ext or ".tif")


class _File:
    """One file of the stack in progress."""

    def __init__(self, path: str, sample: int, bits: int, ome: bool = False) -> None:
        self.path = path
        self.ome: Optional[_OmeRooms] = None  # made at the first page where ome
        self.wants_ome = ome
        self.first_label_at = self.second_directory = self.last_next_at = 0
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
        self.run = ""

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
        if self.ome is not None:
            d.elsewhere(_DESCRIPTION, _ASCII, self.ome.size, self.ome.room_at())
            d.elsewhere(_PAGE_NAME, _ASCII, len(self.pages[0][1].encode()) + 1,
                        self.first_label_at)
            next_at = self.second_directory
        else:
            text = imagej_description(len(self.pages), depth, [p[2] for p in self.pages],
                                      self.start_iso, self.run).encode() + b"\0"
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
        first directory pointing at them; the file ends there. An OME file
        has them all already: it is marked finished."""
        if self.ome is not None:
            os.ftruncate(self.fd, self.data_end)
            self.ome.document.finished = True
            self.data_end = self.ome.update(self.fd, self.data_end)
            os.fdatasync(self.fd)
            _write_at(self.fd, self.head(), 0)
            os.fdatasync(self.fd)
            return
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
    never overwritten (FileExistsError). ome: an OME-TIFF in the layout of
    the client's --ome, its OME-XML true after every page; run_id: the
    run's UUID (run= in the description, "run" in each line, named in the
    OME-XML), a new random one by default."""

    def __init__(self, path: str, bits: Optional[int] = None, pixel: Optional[str] = None,
                 sync: float = DEFAULT_SYNC, ome: bool = False, run_id: str = "") -> None:
        if os.path.exists(path) or os.path.exists(path + ".jsonl"):
            raise FileExistsError("%s or its .jsonl exists, and is never overwritten" % path)
        self.path = path
        self.bits = bits or 0
        self.pixel = pixel
        self.sync = sync
        self.ome = ome
        self.files: List[str] = []  # the stack's files finished so far
        self.pages = 0
        self._file: Optional[_File] = None
        self._held: Optional[Image] = None  # a first image cut short, its size not yet known
        self._first_time: Optional[float] = None
        self._last_sync = -1.0
        self.run = run_id or str(uuid.uuid4())

    def __enter__(self) -> "StackWriter":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def write(self, image: Image) -> None:
        """Adds the image as the next page. The pages take the size of the
        first whole image: a first image cut short (partial) takes the WxH
        its header names ("snap-shot 16x8") where its rows fit in it, else
        waits for the next image, whose size it takes (padded, partial) when
        that one is whole and at least as large."""
        width = self._width(image)
        if width == 0 or not image.rows:
            return  # an image without rows is no page
        if self._first_time is None:
            self._first_time = image.time
        held, self._held = self._held, None
        if held is not None:
            fits = (not image.partial and width >= self._width(held)
                    and len(image.rows) >= len(held.rows)
                    and self._sample(held) == self._sample(image))
            self._place(held, (width, len(image.rows)) if fits else None)
        elif image.partial and self._file is None:
            size = header_size(image.header)
            if (size is None or size[0] < width or size[1] < len(image.rows)
                    or size[0] * self._sample(image) > MAX_HEADER_ROW_BYTES
                    or size[1] > MAX_HEADER_ROWS):
                self._held = image
            else:
                self._place(image, size)
            return
        self._place(image)

    def _sample(self, image: Image) -> int:
        return 1 if (self.pixel or image.pixel) == "u8" else 2

    def _width(self, image: Image) -> int:
        return max((len(r) for r in image.rows), default=0) // self._sample(image)

    def _place(self, image: Image, size: Optional[Tuple[int, int]] = None) -> None:
        """The image as the next page; size: the file's page size when the
        page begins a file."""
        pixel = self.pixel or image.pixel
        sample = self._sample(image)
        width = self._width(image)
        f = self._file
        larger = f is not None and f.pages and (width > f.width or len(image.rows) > f.height)
        if f is not None and f.pages and not larger:
            room = METADATA_ROOM + (len(f.pages) + 1) * (DIRECTORY_ROOM + len(image.header) + 64)
            room += 4 * f.ome.size if f.ome is not None else 0  # the XML's rooms, grown
            larger = f.data_end + f.width * f.height * sample + room > CLASSIC_LIMIT
        if f is None or larger or f.sample != sample:
            # The next file is there before this one is finished, so that a
            # reader that follows the stack sees where it goes on.
            number = len(self.files) + (2 if f is not None and f.pages else 1)
            following = _File(stack_file_name(self.path, number), sample, self.bits, self.ome)
            self._finish_file()
            f = self._file = following
            f.run = self.run
        self._add_page(f, image, pixel, width, size)

    def _add_page(self, f: _File, image: Image, pixel: str, width: int,
                  size: Optional[Tuple[int, int]] = None) -> None:
        sample = f.sample
        if not f.pages:
            f.width, f.height = size or (width, len(image.rows))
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
                "partial": partial, "connection": image.connection, "run": self.run,
                "text": text, "label": label}
        encoded = (json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n").encode()
        now = time.monotonic()
        sync_due = self.sync <= 0 or self._last_sync < 0 or now - self._last_sync >= self.sync
        if f.wants_ome:
            self._add_ome_page(f, label, round(ms, 3), text, partial, encoded, sync_due)
            if sync_due:
                self._last_sync = now
            return
        _append(f.sidecar, encoded)
        if self.sync <= 0 or self._last_sync < 0 or now - self._last_sync >= self.sync:
            os.fdatasync(f.fd)  # the samples first, then the count that names them
            os.fdatasync(f.sidecar)
            self._last_sync = now
        _write_at(f.fd, f.head(), 0)

    def _add_ome_page(self, f: _File, label: str, ms: float, text: str, partial: bool,
                      line: bytes, sync_due: bool) -> None:
        """An OME page, as the client's --ome: its directory after its
        samples (the first page's label only), on the disk when a sync is
        due, its plane in the room no reader is sent to, the chain extended
        to it, the head sent to both, then its line beside the stack."""
        from . import __version__

        at = (f.data_end + 1) & ~1
        link_at = 0
        if len(f.pages) == 1:
            f.ome = _OmeRooms(_OmeDocument(
                os.path.basename(f.path), "%s %s" % (SOFTWARE, __version__), self.run,
                f.width, f.height, f.sample == 2, f.bits or f.sample * 8, f.start_iso))
            f.first_label_at = at
            written = label.encode() + b"\0"
        else:
            d = _Directory(at)
            f.page_fields(d, f.pages[-1][0])
            name = label.encode() + b"\0"
            d.data(_PAGE_NAME, _ASCII, len(name), name)
            written = d.build(0)
            link_at, f.last_next_at = f.last_next_at, d.next_at()
        _write_at(f.fd, written, at)
        f.data_end = at + len(written)
        if sync_due:
            os.fdatasync(f.fd)
        assert f.ome is not None
        f.ome.document.add(seconds_of_ms(ms), ms, text, partial)
        f.data_end = f.ome.update(f.fd, f.data_end)  # a room no reader is sent to yet
        if len(f.pages) == 2:
            f.second_directory = at
        if link_at:
            _write_at(f.fd, struct.pack("<I", at), link_at)
        _write_at(f.fd, f.head(), 0)
        _append(f.sidecar, line)
        if sync_due:
            os.fdatasync(f.sidecar)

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
        held, self._held = self._held, None
        if held is not None:
            self._place(held)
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
