"""Acquisitions through both controllers: the blocking one and the asyncio
one run through one table of cases, against the simulator. Nothing
completed is lost, a stream takes a controller-driven time-lapse, and the
package's stacks are the client's."""

from __future__ import annotations

import asyncio
import os
import signal
import subprocess
import sys
from typing import Any, Callable, Iterator, List

import pytest

from conftest import CLIENT, LIMIT
from vq_external import (CommandError, ConnectionLost, Controller, Image, NoReply,
                         StackWriter, StreamShort, UnexpectedReply, aio)

IMAGE = "  image 8 4\n"
STATE = 'when s\n  send s "idle"\n'
# An image of 8 x 4 is 6 frames (h, 4 R, r); the session's answer 1 more.
FRAMES_PER_IMAGE = 6


class AsyncAsBlocking:
    """The asyncio controller behind the blocking one's calls, each run to its
    end on a loop of its own: so that one table of cases runs both."""

    def __init__(self, *args: Any, **keywords: Any) -> None:
        self._loop = asyncio.new_event_loop()
        self._ctl = aio.Controller(*args, **keywords)
        self._run(self._ctl.connect())

    def _run(self, step: Any) -> Any:
        return self._loop.run_until_complete(asyncio.wait_for(step, LIMIT * 3))

    def __getattr__(self, name: str) -> Any:
        value = getattr(self._ctl, name)
        if name in ("stream", "frames"):
            return lambda *a, **k: self._iterate(value(*a, **k))
        if callable(value) and asyncio.iscoroutinefunction(value):
            return lambda *a, **k: self._run(value(*a, **k))
        return value

    def _iterate(self, stream: Any) -> "Iterated":
        return Iterated(self._run, stream)

    def __enter__(self) -> "AsyncAsBlocking":
        return self

    def __exit__(self, *exc: Any) -> None:
        self._run(self._ctl.__aexit__(*exc))
        self._loop.close()


class Iterated:
    """An async iterator (a stream, frames()) taken with a plain for; its
    other attributes (ended_by, others) are the stream's."""

    def __init__(self, run: Callable[[Any], Any], stream: Any) -> None:
        self._run, self._stream = run, stream

    def __iter__(self) -> Iterator[Any]:
        items = self._stream.__aiter__()
        while True:
            try:
                yield self._run(items.__anext__())
            except StopAsyncIteration:
                return

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


KINDS = {"blocking": Controller, "asyncio": AsyncAsBlocking}


@pytest.fixture(params=sorted(KINDS))
def connect(request: Any) -> Callable[..., Any]:
    return KINDS[request.param]


def test_the_reply_rules_are_the_same_in_both(start_sim, connect):
    sim = start_sim(STATE + 'when z\n  busy 300 100 "moving"\n  send s "there"\n'
                    'when g\n  send x "late"\n  send g "1=5"\n'
                    'when k\n  send E "no such pin"\nwhen u\n  stall\n')
    with connect(sim.host, sim.port, timeout=2) as ctl:
        exchange = ctl.command("z ctl 5")
        assert [f.type for f in exchange.frames] == ["I"] * 3 + ["s"]
        assert ctl.query("g 1", expect="g") == "1=5"
        with pytest.raises(UnexpectedReply):
            ctl.query("s", expect="g")
        with pytest.raises(CommandError, match="no such pin"):
            ctl.command("k")
    with connect(sim.host, sim.port, timeout=0.3) as ctl:
        with pytest.raises(NoReply):
            ctl.command("u start 1")


LATE_PIN_5 = 'when g is "5"\n  delay 150\n  send g "5=reply for pin 5"\n'


def test_a_reply_after_the_time_out_is_no_later_calls(start_sim, connect):
    # The reply to g 5 comes 150 ms after it, past the time-out of 0.1 s: the
    # connection is closed with the NoReply, so the next call never takes it.
    sim = start_sim(LATE_PIN_5)
    for trial in range(50):
        with connect(sim.host, sim.port, timeout=0.1) as ctl:
            with pytest.raises(NoReply):
                ctl.query("g 5", expect="g")
            with pytest.raises(ConnectionLost):
                ctl.query("g 1", expect="g")
    # With reconnect= the next call makes the connection again and gets its own.
    with connect(sim.host, sim.port, timeout=0.1, reconnect=2) as ctl:
        for trial in range(2):
            with pytest.raises(NoReply):
                ctl.query("g 5", expect="g")
            assert ctl.query("g 1", expect="g").startswith("1=")
        assert ctl.reconnects == 2


def test_images_keep_what_was_taken_when_the_connection_is_lost(start_sim, connect):
    # The third image is cut after its header and two rows.
    cut_after = 1 + 2 * FRAMES_PER_IMAGE + 3
    sim = start_sim("when i\n" + IMAGE, "--close-after", str(cut_after))
    with connect(sim.host, sim.port, timeout=LIMIT) as ctl:
        with pytest.raises(ConnectionLost) as lost:
            ctl.images(5)
    kept = lost.value.images
    assert [(len(i.rows), i.partial) for i in kept] == [(4, False), (4, False), (2, True)]
    assert all(i.header.startswith("snap-shot 8x4") and i.iso.endswith("Z") for i in kept)
    # Each error holds its own images: a script that adds to one changes no other.
    late = NoReply("late")
    late.images.append(kept[0])
    assert ConnectionLost("another loss").images == []
    numpy = pytest.importorskip("numpy")
    # The partial image's rows are what came; numpy takes an Image as an array.
    assert numpy.asarray(kept[2]).shape == (2, 8)


def test_a_stream_takes_a_time_lapse_and_the_next_query_its_own_answer(start_sim, connect):
    # The simulator answers s during a lapse; an answer that streams (a flood of
    # one frame) queues behind the lapse, so the two images left come first.
    sim = start_sim("when i\n  timelapse 5 20\n" + IMAGE + 'when s\n  flood 1 s "idle"\n')
    with connect(sim.host, sim.port, timeout=LIMIT) as ctl:
        stream = ctl.stream("i", count=3)
        images = list(stream)
        assert [len(i.rows) for i in images] == [4, 4, 4]
        assert [i.time for i in images] == sorted(i.time for i in images)
        # The two images the stream left are set aside, not taken for s's answer.
        assert ctl.query("s", expect="s") == "idle"
        assert "".join(f.type for f in ctl.unsolicited) == "hRRRRr" * 2
        assert next(iter(ctl.frames())).type == "h"
    assert sim.log().count("receives type 'i'") == 1


def test_a_stream_goes_on_after_a_loss_without_sending_again(start_sim, connect):
    sim = start_sim("when i\n  timelapse 3 20\n" + IMAGE + "  outage 300\n")
    with connect(sim.host, sim.port, timeout=LIMIT, reconnect=5) as ctl:
        images = list(ctl.stream("i", count=5, resend=True))
    assert [i.connection for i in images] == [1, 1, 1, 2, 2]
    assert not any(i.partial for i in images)


def test_a_stream_yields_the_image_a_loss_cut_marked_partial(start_sim, connect):
    cut_after = 1 + FRAMES_PER_IMAGE + 3
    sim = start_sim("when i\n  timelapse 3 20\n" + IMAGE, "--close-after", str(cut_after))
    with connect(sim.host, sim.port, timeout=LIMIT, reconnect=5) as ctl:
        images = list(ctl.stream("i", count=2, resend=True))
    assert [(i.connection, i.partial, len(i.rows)) for i in images] == [
        (1, False, 4), (1, True, 2), (2, False, 4)]


def test_a_stream_counts_whole_images_only(start_sim, connect):
    # The first image is cut by the next header: yielded, marked partial, not counted.
    sim = start_sim('when i\n  send h "cut 8x4"\n  send R "abcdefgh"\n' + IMAGE + IMAGE)
    with connect(sim.host, sim.port, timeout=LIMIT) as ctl:
        images = list(ctl.stream("i", count=2))
    assert [(i.partial, len(i.rows)) for i in images] == [(True, 1), (False, 4), (False, 4)]


def test_concurrent_commands_each_get_their_own_reply(start_sim):
    # A busy frame holds the first command: the reply after it is still its own,
    # and the second command, sent meanwhile, waits for its turn.
    sim = start_sim('when s\n  send I "busy"\n  send s "idle"\nwhen g\n  send g "1=5"\n')

    async def both() -> List[str]:
        async with aio.Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
            first = asyncio.ensure_future(ctl.command("s"))
            second = asyncio.ensure_future(ctl.command("g 1"))
            exchanges = await asyncio.gather(first, second)
            return [e.reply.type + " " + e.reply.text for e in exchanges]

    assert asyncio.run(asyncio.wait_for(both(), LIMIT)) == ["s idle", "g 1=5"]


def test_a_stream_without_reconnect_raises_with_the_cut_image(start_sim, connect):
    sim = start_sim("when i\n  timelapse 3 20\n" + IMAGE,
                    "--close-after", str(1 + FRAMES_PER_IMAGE + 2))
    taken: List[Image] = []
    with connect(sim.host, sim.port, timeout=LIMIT) as ctl:
        with pytest.raises(ConnectionLost) as lost:
            for image in ctl.stream("i"):
                taken.append(image)
    assert [len(i.rows) for i in taken] == [4]
    assert [(len(i.rows), i.partial) for i in lost.value.images] == [(1, True)]


# A stream its silence bound ends: short before count or after a loss, so it
# raises unless allow_short; without count and without a loss it ends quietly.
SHORT_STREAMS = [
    # scenario steps, count, reconnect, whole images, losses, raises
    ("  timelapse 3 20\n", 5, False, 3, 0, True),
    ("  timelapse 3 20\n", 3, False, 3, 0, False),
    ("  timelapse 3 20\n", None, False, 3, 0, False),
    ("  timelapse 2 20\n" + IMAGE + "  outage 300\n", 5, 5, 2, 1, True),
    ("  timelapse 2 20\n" + IMAGE + "  outage 300\n", None, 5, 2, 1, True),
]


@pytest.mark.parametrize("steps,count,reconnect,whole,losses,raises", SHORT_STREAMS)
@pytest.mark.parametrize("allow_short", [False, True])
def test_a_stream_ended_short_by_its_silence_says_so(start_sim, connect, steps, count,
                                                     reconnect, whole, losses, raises,
                                                     allow_short):
    if "timelapse" in steps and IMAGE not in steps:
        steps += IMAGE
    sim = start_sim("when i\n" + steps)
    taken: List[Image] = []
    with connect(sim.host, sim.port, timeout=LIMIT, reconnect=reconnect) as ctl:
        stream = ctl.stream("i", count=count, timeout=1, allow_short=allow_short)
        if raises and not allow_short:
            with pytest.raises(StreamShort) as short:
                for image in stream:
                    taken.append(image)
            assert isinstance(short.value, NoReply)
            assert (short.value.taken, short.value.count, short.value.losses) == (
                whole, count, losses)
            assert short.value.images == []
            assert str(short.value).startswith("the stream ended with %d%s whole images"
                                               % (whole, "" if count is None else
                                                  " of %d" % count))
        else:
            taken = list(stream)
    assert sum(not i.partial for i in taken) == whole
    assert stream.losses == losses
    assert stream.ended_by == ("count" if count == whole else "timeout")


def test_a_stream_ends_after_its_time_out_and_hands_other_frames_on(start_sim, connect):
    sim = start_sim('when i\n  send x "light on"\n' + IMAGE + '  send S "shutter"\n')
    seen: list = []
    with connect(sim.host, sim.port, timeout=LIMIT) as ctl:
        stream = ctl.stream("i", timeout=2, on_frame=seen.append)
        assert len(list(stream)) == 1
        assert stream.ended_by == "timeout"
    assert [f.type for f in seen] == ["x", "S"]


def test_a_cancelled_wait_closes_the_connection_and_reconnect_makes_it_again(start_sim):
    sim = start_sim(STATE + "when u\n  stall\n")

    async def run(reconnect: bool) -> str:
        async with aio.Controller(sim.host, sim.port, timeout=LIMIT,
                                  reconnect=reconnect) as ctl:
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(ctl.query("u start 1"), 0.3)
            try:
                return await ctl.query("s", expect="s") + " %d" % ctl.reconnects
            except ConnectionLost as lost:
                return str(lost)

    assert asyncio.run(run(True)) == "idle 1"
    assert asyncio.run(run(False)) == "the connection is closed"


# ---- Stacks ---------------------------------------------------------------------

def _tifffile() -> Any:
    return pytest.importorskip("tifffile")


def _label_texts(meta: dict) -> List[str]:
    # A label: "t=T ms ISO-TIME[ partial ...][ connection N] TEXT"; the times differ.
    return [label.split(" ", 3)[3] for label in meta["Labels"]]


def test_the_packages_stack_is_the_clients(start_sim, tmp_path):
    tifffile = _tifffile()
    sim = start_sim("when i\n  image 16 8 u16le bits=12\n")
    client_stack = str(tmp_path / "client.tif")
    run = subprocess.run([CLIENT, "--stack", client_stack, "--pixel", "u16le", "--bits", "12",
                          "-c", "i", "-c", "i", "-c", "i", "-p", str(sim.port), sim.host],
                         capture_output=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    package_stack = str(tmp_path / "package.tif")
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        with StackWriter(package_stack, bits=12) as stack:
            for image in ctl.images(3, pixel="u16le"):
                stack.write(image)
    with tifffile.TiffFile(client_stack) as ours, tifffile.TiffFile(package_stack) as theirs:
        assert (ours.asarray() == theirs.asarray()).all()
        assert len(ours.pages) == len(theirs.pages) == 3
        mine, other = dict(ours.imagej_metadata), dict(theirs.imagej_metadata)
        assert _label_texts(mine) == _label_texts(other) == ["snap-shot 16x8 u16le"] * 3
        for key in ("Labels", "start", "finterval", "run"):
            assert (key in mine) == (key in other)
            mine.pop(key, None), other.pop(key, None)
        assert mine == other
        for a, b in zip(ours.pages, theirs.pages):
            assert sorted(set(a.tags.keys()) - {305}) == sorted(set(b.tags.keys()) - {305})
    assert len(open(package_stack + ".jsonl").readlines()) == 3


WRITE_AND_DIE = """
import os, signal, sys
sys.path.insert(0, %r)
from vq_external import Image, StackWriter
stack = StackWriter(%r)
for i in range(3):
    stack.write(Image("page %%d" %% i, [bytes([i]) * 6] * 3, i * 0.5, 1e9 + i * 0.5))
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_killed_writers_stack_reads_and_the_client_finishes_it(tmp_path):
    tifffile = _tifffile()
    path = str(tmp_path / "killed.tif")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    died = subprocess.run([sys.executable, "-c", WRITE_AND_DIE % (here, path)], timeout=LIMIT)
    assert died.returncode == -signal.SIGKILL
    with tifffile.TiffFile(path) as grown:  # the growing form: ImageJ's rule reads all
        assert grown.imagej_metadata["images"] == 3
        assert grown.asarray().shape == (3, 3, 6)
    finish = subprocess.run([CLIENT, "--finish-stack", path], capture_output=True, text=True,
                            timeout=LIMIT)
    assert finish.returncode == 0, finish.stderr
    with tifffile.TiffFile(path) as done:
        assert len(done.pages) == 3
        assert _label_texts(done.imagej_metadata) == ["page 0", "page 1", "page 2"]
        assert done.imagej_metadata["finterval"] == 0.5


def test_a_smaller_page_is_padded_and_a_larger_one_starts_the_next_file(tmp_path):
    tifffile = _tifffile()
    path = str(tmp_path / "run.tif")
    with StackWriter(path) as stack:
        stack.write(Image("first", [b"\x01" * 6] * 3, 0.0, 1e9))
        stack.write(Image("short", [b"\x02" * 4] * 2, 0.1, 1e9 + 0.1))
        stack.write(Image("narrow", [b"\x04" * 4] * 3, 0.15, 1e9 + 0.15))
        stack.write(Image("wider", [b"\x03" * 8] * 3, 0.2, 1e9 + 0.2))
    assert stack.files == [path, str(tmp_path / "run-2.tif")]
    with tifffile.TiffFile(path) as first, tifffile.TiffFile(stack.files[1]) as second:
        pages = first.asarray()
        assert pages.shape == (3, 3, 6)
        assert pages[1].tolist() == [[2] * 4 + [0] * 2] * 2 + [[0] * 6]
        assert _label_texts(first.imagej_metadata)[1] == "partial 2/3 rows short"
        # All its rows, each narrower than the stack: padded, and partial too.
        assert pages[2].tolist() == [[4] * 4 + [0] * 2] * 3
        assert _label_texts(first.imagej_metadata)[2] == "partial 3/3 rows narrow"
        assert second.asarray().shape == (3, 8)


def test_short_writes_are_written_on(tmp_path, monkeypatch):
    tifffile = _tifffile()
    import vq_external.stacks as stacks
    real_pwrite, real_write = os.pwrite, os.write
    # The system takes at most 5 bytes a call, as a full pipe or a signal may.
    monkeypatch.setattr(stacks.os, "pwrite", lambda fd, data, at: real_pwrite(fd, data[:5], at))
    monkeypatch.setattr(stacks.os, "write", lambda fd, data: real_write(fd, data[:5]))
    path = str(tmp_path / "short.tif")
    with StackWriter(path) as stack:
        for i in range(2):
            stack.write(Image("page %d" % i, [bytes([i + 1]) * 6] * 3, i * 0.5, 1e9 + i))
    monkeypatch.undo()
    with tifffile.TiffFile(path) as done:
        assert done.asarray().tolist() == [[[1] * 6] * 3, [[2] * 6] * 3]
        assert _label_texts(done.imagej_metadata) == ["page 0", "page 1"]
    assert len(open(path + ".jsonl").readlines()) == 2


# ---- OME-TIFF stacks (ome=True, the client's --ome) ------------------------------

def _ome_layout(tif: Any) -> str:
    """An OME stack's XML with what differs between two runs blanked (times,
    names, the creator, the run's id) and runs of blanks folded: the layout
    alone."""
    import re
    text = tif.pages[0].description
    for pattern in (r'DeltaT="[^"]*"', r'TimeIncrement="[^"]*"', r'Creator="[^"]*"',
                    r'Name="[^"]*"', r'UUID="[^"]*"', r"<AcquisitionDate>[^<]*<",
                    r'<M K="run">[^<]*<'):
        text = re.sub(pattern, pattern.split("=")[0].split(">")[0], text)
    return re.sub(r"[ \0]+", " ", text)


def test_the_packages_ome_stack_is_the_clients(start_sim, tmp_path):
    tifffile = _tifffile()
    sim = start_sim("when i\n  image 16 8 u16le bits=12\n")
    client_stack = str(tmp_path / "client.tif")
    run = subprocess.run([CLIENT, "--stack", client_stack, "--ome", "--pixel", "u16le",
                          "--bits", "12", "-c", "i", "-c", "i", "-c", "i", "-p", str(sim.port),
                          sim.host], capture_output=True, timeout=LIMIT)
    assert run.returncode == 0, run.stderr
    package_stack = str(tmp_path / "package.tif")
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        with StackWriter(package_stack, bits=12, ome=True) as stack:
            for image in ctl.images(3, pixel="u16le"):
                stack.write(image)
    with tifffile.TiffFile(client_stack) as ours, tifffile.TiffFile(package_stack) as theirs:
        assert ours.is_ome and theirs.is_ome
        assert ours.series[0].shape == theirs.series[0].shape == (3, 8, 16)
        assert (ours.series[0].asarray() == theirs.series[0].asarray()).all()
        assert _ome_layout(ours) == _ome_layout(theirs)
        assert 'SizeT="3"' in _ome_layout(ours) and '<M K="finished">true</M>' in _ome_layout(ours)
    with tifffile.TiffFile(client_stack, is_ome=False) as ours, \
            tifffile.TiffFile(package_stack, is_ome=False) as theirs:
        assert len(ours.pages) == len(theirs.pages) == 3
        for a, b in zip(ours.pages, theirs.pages):
            assert sorted(set(a.tags.keys()) - {305}) == sorted(set(b.tags.keys()) - {305})
        # The same order in the file (the rooms' size follows the creator's name).
        for tif in (ours, theirs):
            offsets = [page.dataoffsets[0] for page in tif.pages]
            assert offsets[0] == 4096 and offsets == sorted(offsets)
            assert [page.offset for page in tif.pages][1:] == sorted(
                page.offset for page in tif.pages[1:])
            assert all(page.offset > page.dataoffsets[0] for page in tif.pages[1:])


OME_WRITE_AND_DIE = """
import os, signal, sys
sys.path.insert(0, %r)
from vq_external import Image, StackWriter
stack = StackWriter(%r, ome=True)
for i in range(45):
    stack.write(Image("page %%d" %% i, [bytes([i]) * 6] * 3, i * 0.5, 1e9 + i * 0.5))
os.kill(os.getpid(), signal.SIGKILL)
"""


def test_a_killed_ome_writers_stack_reads_true_and_the_client_finishes_it(tmp_path):
    tifffile = _tifffile()
    import warnings
    path = str(tmp_path / "killed.tif")
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    died = subprocess.run([sys.executable, "-c", OME_WRITE_AND_DIE % (here, path)],
                          timeout=LIMIT)
    assert died.returncode == -signal.SIGKILL
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with tifffile.TiffFile(path) as grown:  # its rooms grew once on the way
            assert grown.is_ome and grown.series[0].shape == (45, 3, 6)
            assert [p[0, 0] for p in grown.series[0].asarray()] == list(range(45))
            assert '<M K="finished">false</M>' in grown.pages[0].description
    finish = subprocess.run([CLIENT, "--finish-stack", path], capture_output=True, text=True,
                            timeout=LIMIT)
    assert finish.returncode == 0, finish.stderr
    with tifffile.TiffFile(path) as done:
        assert done.series[0].shape == (45, 3, 6)
        assert '<M K="finished">true</M>' in done.pages[0].description
        assert 'DeltaT="22.000000"' in done.pages[0].description


def test_an_ome_stack_pads_a_smaller_page_and_starts_the_next_file_for_a_larger(tmp_path):
    tifffile = _tifffile()
    import warnings
    path = str(tmp_path / "run.tif")
    with StackWriter(path, ome=True, run_id="0f8fad5b-d9cb-469f-a165-70867728950e") as stack:
        stack.write(Image("first", [b"\x01" * 6] * 3, 0.0, 1e9))
        stack.write(Image("short", [b"\x02" * 4] * 2, 0.1, 1e9 + 0.1))
        stack.write(Image("wider", [b"\x03" * 8] * 3, 0.2, 1e9 + 0.2))
    assert stack.files == [path, str(tmp_path / "run-2.tif")]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with tifffile.TiffFile(path) as first, tifffile.TiffFile(stack.files[1]) as second:
            assert first.is_ome and second.is_ome
            pages = first.series[0].asarray()
            assert pages.shape == (2, 3, 6)
            assert pages[1].tolist() == [[2] * 4 + [0] * 2] * 2 + [[0] * 6]
            xml = first.pages[0].description
            assert '<M K="partial">true</M>' in xml and 'DeltaT="0.100000"' in xml
            assert 'UUID="urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"' in xml
            assert second.series[0].asarray().shape == (3, 8)
            assert 'SizeT="1"' in second.pages[0].description
@pytest.mark.parametrize("header,cut_rows", [
    ("snap-shot 16x8", [b"\x05" * 16] * 3),  # the header names the size
    ("snap-shot", [b"\x05" * 16] * 3),  # the first whole image gives it
    ("first", [b"\x05" * 10, b"\x06" * 6]),  # narrower rows, no size named
])
def test_a_cut_first_image_takes_the_size_of_the_whole_ones(tmp_path, header, cut_rows):
    tifffile = _tifffile()
    path = str(tmp_path / "run.tif")
    whole = [bytes([r]) * 16 for r in range(8)]
    with StackWriter(path) as stack:
        stack.write(Image(header, cut_rows, 0.0, 1e9, partial=True))
        for i in range(5):
            stack.write(Image("whole %d" % i, whole, 0.1 * (i + 1), 1e9 + 0.1 * (i + 1)))
    assert stack.files == [path]
    with tifffile.TiffFile(path) as done:
        pages = done.asarray()
        assert pages.shape == (6, 8, 16)
        padded = [list(r) + [0] * (16 - len(r)) for r in cut_rows]
        assert pages[0].tolist() == padded + [[0] * 16] * (8 - len(cut_rows))
        assert all(pages[p].tolist() == [list(r) for r in whole] for p in range(1, 6))
        labels = _label_texts(done.imagej_metadata)
        assert labels[0] == "partial %d/8 rows %s" % (len(cut_rows), header)
        assert labels[1:] == ["whole %d" % i for i in range(5)]
    lines = open(path + ".jsonl").read().splitlines()
    assert len(lines) == 6 and '"partial":true' in lines[0]


def test_a_lone_cut_image_takes_its_header_size_within_bounds_else_its_own(tmp_path):
    tifffile = _tifffile()
    for n, (header, shape) in enumerate((("snap-shot 16x8", (8, 16)), ("snap-shot", (3, 16)),
                                         ("snap-shot 16x70000", (3, 16)),
                                         ("snap-shot 999999x8", (3, 16)))):
        path = str(tmp_path / ("%d.tif" % n))
        with StackWriter(path) as stack:
            stack.write(Image(header, [b"\x05" * 16] * 3, 0.0, 1e9, partial=True))
        with tifffile.TiffFile(path) as done:
            assert done.asarray().shape == shape
