"""Rows straight from the bytes received into one buffer (the decoder's
take_rows, the assembler's Rows) give exactly the images that a Frame a row
gives: at every split of the stream, with rows of different lengths, other
frames between rows, and an image cut by the connection's end."""

from __future__ import annotations

from typing import List, Optional, Tuple

import pytest

from conftest import LIMIT, FakeController
from vq_external import ConnectionLost, Controller, Image, ImageAssembler
from vq_external.frames import FrameDecoder, StreamEnded, encode
from vq_external.images import Rows


def row(n: int, width: int) -> bytes:
    """A row whose bytes differ from its neighbours' and hold what looks
    like a row frame's header."""
    return (bytes([n & 0xFF]) + b"\x00\x00\x00\x41R" * width)[:width]


ROWS = ([row(n, 64) for n in range(5)] + [row(5, 63), b"", row(7, 64)] +
        [row(n, 3069) for n in range(8, 11)] + [row(11, 1)] * 4)
# h, rows with frames of other types among them (one as long as its neighbours),
# r, then a second image
STREAM = (encode("h", b"snap-shot 64x14") + b"".join(encode("R", r) for r in ROWS[:3]) +
          encode("S", row(99, 64)) + b"".join(encode("R", r) for r in ROWS[3:6]) +
          encode("s", b"ready") + b"".join(encode("R", r) for r in ROWS[6:9]) + encode("I") +
          b"".join(encode("R", r) for r in ROWS[9:]) + encode("r", b"14 rows") +
          encode("h", b"second") + encode("R", row(1, 8)) + encode("r"))


def assemble(pieces: List[bytes], fast: bool) -> Tuple[List[Image], List[str], Optional[Image]]:
    """The images completed, the other frames' types, and the image open at
    the end (cut, with the frame the end cut short), the stream fed piece by
    piece; fast takes rows without a Frame each while an image is open."""
    decoder, assembler = FrameDecoder(), ImageAssembler()
    done: List[Image] = []
    others: List[str] = []
    for piece in pieces:
        decoder.feed(piece)
        while True:
            if fast and assembler.in_progress:
                decoder.take_rows(assembler)
            frame = decoder.next()
            if frame is None:
                break
            done += assembler.feed(frame)
            if frame.type not in "hRr":
                others.append(frame.type)
    ended = decoder.end("closed")
    if ended.frame is not None:
        assembler.feed(ended.frame)
    return done, others, assembler.cut()


def rows_of(images: List[Image]) -> List[Tuple[str, List[bytes], bool]]:
    return [(image.header, list(image.rows), image.partial) for image in images]


def test_rows_taken_in_runs_match_a_frame_a_row_at_every_split():
    whole, others, _ = assemble([STREAM], fast=False)
    assert rows_of(whole) == [("snap-shot 64x14", ROWS, False), ("second", [row(1, 8)], False)]
    assert others == ["S", "s", "I"]
    for at in range(len(STREAM) + 1):
        got = assemble([STREAM[:at], STREAM[at:]], fast=True)
        assert (rows_of(got[0]), got[1]) == (rows_of(whole), others), "split at %d" % at


@pytest.mark.parametrize("end", [
    pytest.param(len(STREAM) - 40, id="inside-a-row"),
    pytest.param(STREAM.index(encode("I")) + 2, id="inside-a-length-field"),
    pytest.param(STREAM.index(encode("R", ROWS[9])) + 5, id="after-a-row-type"),
])
def test_an_image_cut_by_the_end_keeps_what_came(end):
    done, _, slow = assemble([STREAM[:end]], fast=False)
    for at in (1, end // 2, end - 1):
        fast_done, _, fast = assemble([STREAM[:at], STREAM[at:end]], fast=True)
        assert rows_of(fast_done) == rows_of(done) == []
        assert slow is not None and fast is not None and slow.partial
        assert rows_of([fast]) == rows_of([slow])


def test_take_rows_leaves_a_frame_next_refuses():
    """A row whose length field is above the limit is next()'s to refuse."""
    decoder = FrameDecoder(max_frame=65)
    decoder.feed(encode("R", row(0, 64)) + encode("R", row(1, 64) + b"x"))
    sink = Rows()
    assert decoder.take_rows(sink) == 1
    with pytest.raises(StreamEnded, match="above the limit"):
        decoder.next()
    assert list(sink) == [row(0, 64)]


@pytest.mark.parametrize("rows", [ROWS, [row(n, 16) for n in range(3)], [b"", b""],
                                  [row(0, 3)]])
def test_rows_in_one_buffer_are_the_list_they_were(rows):
    held = Rows(rows)
    assert held == rows and list(held) == rows and len(held) == len(rows)
    assert [held[i] for i in range(-len(rows), len(rows))] == rows + rows
    assert held[1:3] == rows[1:3] and held[::-2] == rows[::-2]
    assert bytes(held.data) == b"".join(rows)
    with pytest.raises(IndexError):
        held[len(rows)]
    numpy = pytest.importorskip("numpy")
    as_list, in_buffer = Image("", rows), Image("", held)
    assert as_list.width == in_buffer.width
    assert numpy.array_equal(as_list.samples, in_buffer.samples)
    assert as_list.samples.shape == in_buffer.samples.shape


def test_both_controllers_paths_give_the_images_and_the_cut_one():
    """images() and stream() over a connection: the whole image with the
    frames between its rows, then one the connection's end cuts."""
    cut = STREAM[:STREAM.index(encode("R", ROWS[10])) + 1000]
    fake = FakeController(STREAM + cut)
    try:
        with Controller("127.0.0.1", fake.port, timeout=LIMIT) as ctl:
            seen: List[str] = []
            taken: List[Image] = []
            with pytest.raises(ConnectionLost) as lost:
                for image in ctl.stream("i", count=3, timeout=LIMIT,
                                        on_frame=lambda f: seen.append(f.type)):
                    taken.append(image)
    finally:
        fake.stop()
    assert seen == ["S", "s", "I"] * 2
    assert rows_of(taken) == rows_of(assemble([STREAM], fast=False)[0])
    partial = ("snap-shot 64x14", ROWS[:10] + [ROWS[10][:1000 - 5]], True)
    assert rows_of(lost.value.images) == [partial]

    # images(): the wait goes on over frames that keep it (S, I), not s
    kept = STREAM.replace(encode("s", b"ready"), encode("I"))
    kept_cut = kept[:kept.index(encode("R", ROWS[10])) + 1000]
    for then, whole in ((kept, True), (kept_cut, False)):
        fake = FakeController(then)
        try:
            with Controller("127.0.0.1", fake.port, timeout=LIMIT) as ctl:
                if whole:
                    assert rows_of(ctl.images(1)) == [("snap-shot 64x14", ROWS, False)]
                else:
                    with pytest.raises(ConnectionLost) as lost:
                        ctl.images(1)
                    assert rows_of(lost.value.images) == [partial]
        finally:
            fake.stop()


def test_the_asyncio_controller_takes_runs_of_rows_alike():
    """aio's receiving task queues a run of rows as one item: the images,
    the frames between rows and the cut image are the blocking class's, and
    a run that no image takes is the Frames it was (frames())."""
    import asyncio

    from vq_external import aio

    kept = STREAM.replace(encode("s", b"ready"), encode("I"))
    cut = kept[:kept.index(encode("R", ROWS[10])) + 1000]

    async def take(then: bytes, whole: bool) -> tuple:
        fake = FakeController(then)
        try:
            async with aio.Controller("127.0.0.1", fake.port, timeout=LIMIT) as ctl:
                if whole:
                    return await ctl.images(1), []
                seen: List[str] = []
                with pytest.raises(ConnectionLost) as lost:
                    async for _ in ctl.stream("i", timeout=LIMIT,
                                              on_frame=lambda f: seen.append(f.type)):
                        pass
                return lost.value.images, seen
        finally:
            fake.stop()

    whole, _ = asyncio.run(asyncio.wait_for(take(kept, True), LIMIT))
    assert rows_of(whole) == [("snap-shot 64x14", ROWS, False)]
    cut_images, seen = asyncio.run(asyncio.wait_for(take(cut, False), LIMIT))
    assert seen == ["S", "I", "I"]
    assert rows_of(cut_images) == [("snap-shot 64x14", ROWS[:10] + [ROWS[10][:995]], True)]

    async def frames(then: bytes) -> List[Tuple[str, bytes]]:
        fake = FakeController(then)
        try:
            async with aio.Controller("127.0.0.1", fake.port, timeout=LIMIT) as ctl:
                await ctl.command("e")
                return [(f.type, f.payload) async for f in ctl.frames()]
        finally:
            fake.stop()

    got = asyncio.run(asyncio.wait_for(frames(STREAM), LIMIT))
    decoder = FrameDecoder()
    decoder.feed(STREAM)
    want = []
    while True:
        frame = decoder.next()
        if frame is None:
            break
        want.append((frame.type, frame.payload))
    assert got == want
