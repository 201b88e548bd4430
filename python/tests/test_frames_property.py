"""The package's frame reader against the C++ framing routine: any byte
stream, cut into pieces anywhere, gives the same frames, and ends where the
routine ends with the same frame cut short. The C++ side is frame_dump
(VQ_FRAME_DUMP, set by ctest). The property test needs hypothesis (Debian's
python3-hypothesis) and is skipped without it; the recdata fuzzer's seeds
are checked either way."""

from __future__ import annotations

import os
import socket
import subprocess
import threading
from pathlib import Path
from typing import List, Optional, Sequence, Tuple

import pytest

from conftest import LIMIT, ROOT
from vq_external.frames import MAX_FRAME, FrameReader, StreamEnded

FRAME_DUMP = os.environ.get("VQ_FRAME_DUMP", str(ROOT / "build" / "default" / "tests" / "frame_dump"))
CORPUS = Path(os.environ.get("VQ_RECDATA_CORPUS", str(ROOT / "fuzz" / "corpus" / "recdata")))

# A frame as both sides see it: its type character, its payload's bytes that
# arrived, and whether the connection cut it short.
Seen = Tuple[str, bytes, bool]


def cpp_reading(stream: bytes) -> Tuple[List[Seen], Optional[Seen], int]:
    """The whole frames the routine returns, how it ends: a frame cut short
    (or a whole frame of type 0, which ends its reading too), else None, and
    the length field of that last frame (0 for None)."""
    done = subprocess.run([FRAME_DUMP], input=stream, capture_output=True, timeout=LIMIT,
                          check=True)
    frames: List[Seen] = []
    for line in done.stdout.decode(errors="replace").splitlines():
        if not line.startswith("= "):
            continue  # the routine's own message
        parts = line[2:].split(" ")
        code, field, _, body = (int(p) for p in parts[:4])
        payload = bytes.fromhex(parts[4]) if len(parts) > 4 else b""
        type_char = chr(code & 0xFF)
        if 0 < field < 0x80000000 and body > 0:
            seen = (type_char, payload, body < field)
            if code == 0 or body < field:
                return frames, seen, field
            frames.append(seen)
            continue
        return frames, None, 0  # a close, a cut length field, a field of 0 or the top bit
    raise AssertionError("frame_dump ended without its last call")


def python_reading(stream: bytes, cuts: Sequence[int]) -> Tuple[List[Seen], Optional[Seen]]:
    """The same through FrameReader, the stream sent in pieces cut at cuts."""
    reading, feeding = socket.socketpair()
    points = sorted(set(c for c in cuts if 0 < c < len(stream)))
    pieces = [stream[a:b] for a, b in zip([0] + points, points + [len(stream)])]

    def feed() -> None:
        try:
            for piece in pieces:
                feeding.sendall(piece)
        except OSError:
            pass  # the reader stopped early
        feeding.shutdown(socket.SHUT_WR)

    feeder = threading.Thread(target=feed)
    feeder.start()
    frames: List[Seen] = []
    reader = FrameReader(reading)
    try:
        while True:
            frame = reader.read(deadline=None)
            seen = (frame.type, frame.payload, False)
            if frame.type == "\x00":
                return frames, seen
            frames.append(seen)
    except StreamEnded as ended:
        cut = ended.frame
        return frames, (cut.type, cut.payload, True) if cut else None
    finally:
        reading.close()
        feeder.join(LIMIT)
        feeding.close()


def same_reading(stream: bytes, cuts: Sequence[int]) -> None:
    py_frames, py_end = python_reading(stream, cuts)
    cpp_frames, cpp_end, field = cpp_reading(stream)
    assert py_frames == cpp_frames
    if field <= MAX_FRAME:
        assert py_end == cpp_end
        return
    # A length field above the package's limit ends its reading at once: the
    # frame's start is what had arrived by then, the routine's reads it all.
    assert cpp_end is not None
    if py_end is not None:
        assert py_end[0] == cpp_end[0] and py_end[2]
        assert cpp_end[1].startswith(py_end[1])


needs_dump = pytest.mark.skipif(not os.access(FRAME_DUMP, os.X_OK),
                                reason="frame_dump is not built")


@needs_dump
@pytest.mark.parametrize("seed", sorted(p.name for p in CORPUS.iterdir()) if CORPUS.is_dir() else [])
def test_the_fuzz_seeds_read_the_same(seed: str) -> None:
    stream = (CORPUS / seed).read_bytes()
    for cuts in ([], list(range(1, len(stream))), [4], [5, 9]):
        same_reading(stream, cuts)


def frames_strategy():  # type: ignore[no-untyped-def]
    from hypothesis import strategies as st

    frame = st.tuples(st.integers(0, 255), st.binary(max_size=40)).map(
        lambda t: (len(t[1]) + 1).to_bytes(4, "big") + bytes([t[0]]) + t[1])
    bad_field = st.sampled_from([b"\x00\x00\x00\x00", b"\x80\x00\x00\x05", b"\x00\x00\x10\x00",
                                 b"\x7f\xff\xff\xff", b"\x00\x00"])
    part = st.one_of(frame, frame, frame, bad_field, st.binary(max_size=12))
    return st.lists(part, max_size=8).map(b"".join).flatmap(
        lambda stream: st.tuples(st.just(stream),
                                 st.lists(st.integers(0, max(len(stream), 1)), max_size=6)))


@needs_dump
def test_any_stream_in_any_pieces_reads_the_same() -> None:
    hypothesis = pytest.importorskip("hypothesis", reason="python3-hypothesis is not installed")
    from hypothesis import HealthCheck, settings

    @settings(max_examples=150, deadline=None, derandomize=True,
              suppress_health_check=[HealthCheck.too_slow])
    @hypothesis.given(frames_strategy())
    def check(case: Tuple[bytes, List[int]]) -> None:
        same_reading(*case)

    check()
