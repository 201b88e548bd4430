"""The frame format on the wire: a 4-byte big-endian length (the type byte
and the payload), one type byte, and the payload."""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass
from typing import Optional, Protocol

HEADER_SIZE = 4
MAX_LEGAL_LENGTH = 3070  # larger length fields are illegal (still read)
MAX_PAYLOAD = MAX_LEGAL_LENGTH - 1
MAX_LINE = MAX_PAYLOAD + 2  # a command line: its letter, a separator, the payload
TOP_BIT = 0x80000000
SERVER_PORT = 8086
RECV_PIECE = 65536  # a frame is read in pieces of at most this many bytes
MAX_FRAME = 64 << 20  # a length field above this ends the reading (keyword max_frame)
_LENGTH = struct.Struct(">I")
_ROW = ord("R")


class RowSink(Protocol):
    """Where rows go without a Frame each (ImageAssembler, Rows)."""

    def add_run(self, source: memoryview, first: int, count: int, stride: int,
                width: int) -> None:
        """Adds count rows of width bytes from source, the first at first,
        each stride bytes after the one before."""


@dataclass(frozen=True)
class Frame:
    """One frame received: its type character, its payload, and when it
    arrived (time.monotonic()). A frame that the connection cut short has
    cut set and holds the payload bytes that arrived."""

    type: str
    payload: bytes
    time: float
    cut: bool = False

    @property
    def text(self) -> str:
        """The payload as text (UTF-8, undecodable bytes replaced)."""
        return self.payload.decode("utf-8", "replace")


def encode(type_char: str, payload: bytes = b"") -> bytes:
    """One frame as bytes."""
    code = ord(type_char)
    if not 0 <= code <= 0xFF:
        raise ValueError("a frame's type is one byte: %r" % type_char)
    if len(payload) > MAX_PAYLOAD:
        raise ValueError("a payload holds at most %d bytes" % MAX_PAYLOAD)
    return (len(payload) + 1).to_bytes(HEADER_SIZE, "big") + bytes([code]) + payload


class StreamEnded(Exception):
    """The stream ended: closed, cut inside a frame, or a length field of 0
    or with its top bit set. frame holds a frame cut short, if any."""

    def __init__(self, reason: str, frame: Optional[Frame] = None) -> None:
        super().__init__(reason)
        self.frame = frame


class FrameDecoder:
    """The frame rule over bytes, with no I/O: feed() what arrived, next()
    hands out each whole frame. Shared by the blocking and the asyncio
    controllers.

    A length field of 0 or with its top bit set, or one above max_frame,
    raises StreamEnded from next() (the last with the frame's start, marked
    cut); end() says how a stream that stops here ends."""

    def __init__(self, max_frame: int = MAX_FRAME) -> None:
        self._held = bytearray()  # bytes received, the next frame's from _start on
        self._start = 0
        self.max_frame = max_frame

    def feed(self, data: bytes) -> None:
        """Adds bytes that arrived."""
        if self._start and (self._start == len(self._held) or self._start >= RECV_PIECE):
            del self._held[:self._start]  # what was handed out goes
            self._start = 0
        self._held += data

    def next(self) -> Optional[Frame]:
        """The next whole frame, or None until more bytes are fed."""
        held, start = self._held, self._start
        if len(held) - start < HEADER_SIZE:
            return None
        length = _LENGTH.unpack_from(held, start)[0]
        if length == 0 or length & TOP_BIT:
            raise StreamEnded("a length field of 0x%08x ends the reading" % length)
        if length > self.max_frame:
            raise StreamEnded("a length field of %d bytes is above the limit of %d"
                              % (length, self.max_frame), self._cut_frame())
        end = start + HEADER_SIZE + length
        if len(held) < end:
            return None
        self._start = end
        return Frame(chr(held[start + HEADER_SIZE]), bytes(held[start + HEADER_SIZE + 1:end]),
                     time.monotonic())

    def take_rows(self, sink: RowSink) -> int:
        """Hands the whole row frames (R) held, up to the first frame of
        another type, not whole yet or that next() refuses, to sink without
        a Frame each; the number of rows taken. A run of rows of one length
        is found and moved in a few calls over all of it."""
        held, start, taken = self._held, self._start, 0
        with memoryview(held) as view:
            while True:
                left = len(held) - start
                if left <= HEADER_SIZE:
                    break
                length = _LENGTH.unpack_from(held, start)[0]
                if (length == 0 or length & TOP_BIT or length > self.max_frame
                        or held[start + HEADER_SIZE] != _ROW):
                    break
                stride = HEADER_SIZE + length
                whole = left // stride
                if whole == 0:
                    break
                count = _alike(held, start, stride, whole)
                sink.add_run(view, start + HEADER_SIZE + 1, count, stride, length - 1)
                start += count * stride
                taken += count
        self._start = start
        return taken

    def end(self, reason: str) -> StreamEnded:
        """What the stream's end at this point is: reason alone between
        frames, else the frame cut short."""
        if len(self._held) - self._start == 0:
            return StreamEnded(reason)
        if len(self._held) - self._start < HEADER_SIZE:
            self._held.clear()
            self._start = 0
            return StreamEnded("the connection ended inside a length field")
        return StreamEnded("the connection ended inside a frame", self._cut_frame())

    def _cut_frame(self) -> Optional[Frame]:
        body = bytes(self._held[self._start + HEADER_SIZE:])
        self._held.clear()
        self._start = 0
        return Frame(chr(body[0]), body[1:], time.monotonic(), cut=True) if body else None

    def has_buffered(self) -> bool:
        """True when bytes of a next frame are held already."""
        return len(self._held) > self._start


def _alike(held: bytearray, start: int, stride: int, whole: int) -> int:
    """How many of the whole frames from start, stride bytes apart, begin
    with the same length field and type as the first: each of those five
    bytes compared at once over every frame (a strided slice)."""
    count = whole
    for at in range(start, start + HEADER_SIZE + 1):
        column = held[at:at + whole * stride:stride]
        count = min(count, len(column) - len(column.lstrip(column[:1])))
    return count


class FrameReader:
    """Reads frames from a connected socket through a FrameDecoder, each
    within a time-out that every arriving byte of the frame does not restart
    (the caller's rule decides).

    A frame is read in pieces of at most RECV_PIECE bytes as they arrive, so a
    length field costs only what arrives; one above max_frame bytes ends the
    reading (StreamEnded) before any of its body is read."""

    def __init__(self, sock: socket.socket, max_frame: int = MAX_FRAME) -> None:
        self._sock = sock
        self._decoder = FrameDecoder(max_frame)
        self._timeout: Optional[float] = -1.0  # as last set on the socket; -1: unknown

    @property
    def max_frame(self) -> int:
        return self._decoder.max_frame

    def _set_timeout(self, timeout: Optional[float]) -> None:
        if timeout != self._timeout:
            self._sock.settimeout(timeout)
            self._timeout = timeout

    def _receive(self, deadline: Optional[float]) -> None:
        """One receive into the decoder, bounded by the deadline."""
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout("no frame within the time-out")
            self._set_timeout(left)
        else:
            self._set_timeout(None)
        try:
            chunk = self._sock.recv(RECV_PIECE)
        except ConnectionError as error:
            raise self._decoder.end("the connection failed: %s" % error) from error
        except MemoryError as error:
            raise StreamEnded("no memory for the frame being read") from error
        if not chunk:
            raise self._decoder.end("the controller closed the connection")
        self._decoder.feed(chunk)

    def read(self, deadline: Optional[float] = None, rows: Optional[RowSink] = None,
             limit: Optional[float] = None) -> Frame:
        """The next frame; socket.timeout when none is whole by the deadline
        (time.monotonic(), None for none); StreamEnded at the end. With rows,
        the row frames (R) before it go to rows instead, and each that comes
        starts the time-out (limit seconds) again."""
        decoder = self._decoder
        while True:
            if rows is not None and decoder.take_rows(rows) and deadline is not None \
                    and limit is not None:
                deadline = time.monotonic() + limit
            frame = decoder.next()
            if frame is not None:
                return frame
            self._receive(deadline)

    def has_buffered(self) -> bool:
        """True when bytes of a next frame are held already."""
        return self._decoder.has_buffered()
