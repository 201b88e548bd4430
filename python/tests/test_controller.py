"""The package against controller_sim: every reply type, the time-out and
busy frames, the ends of a connection, an image, the context manager, and
the reply rule run side by side with the console client's --json."""

from __future__ import annotations

import json
import os
import re
import select
import socket
import subprocess
import time
from typing import Dict, List

import pytest

from conftest import CLIENT, LIMIT, FakeController
from vq_external import (MAX_LINE, CommandError, ConnectFailed, ConnectionLost, Controller,
                         ControllerError, Image, NoReply, SessionEnded, as_array,
                         frame_for_line)
from vq_external import replies

KEEPING = ["S", "f", "l", "x", "m", "n", "p", "t", "h", "R"]

EVERY_REPLY = "when s\n" + "".join('  send %s "%s"\n' % (t, t) for t in ["I"] + KEEPING) + \
    '  send s "idle"\n'


def test_every_reply_type_keeps_restarts_or_ends_the_wait(start_sim):
    sim = start_sim(EVERY_REPLY + 'when k\n  send w "unknown type"\n')
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        assert ctl.session == "my_session"
        exchange = ctl.command("s")
        assert [f.type for f in exchange.frames] == ["I"] + KEEPING + ["s"]
        assert exchange.reply.text == "idle"
        assert [f.type for f in exchange.busy] == ["I"]
        assert ctl.command("k").reply.type == "w"  # a type the rule does not name ends it
        assert ctl.query("g 1 2").startswith("1=")
        with pytest.raises(CommandError, match="unknown command 'B'|not yet implemented"):
            ctl.command("B x")


def test_lines_follow_the_clients_rule():
    assert frame_for_line("s") == b"\x00\x00\x00\x01s"
    assert frame_for_line("sx") == b"\x00\x00\x00\x01s"
    assert frame_for_line("g 1 2") == b"\x00\x00\x00\x04g1 2"
    assert len(frame_for_line("e " + "a" * (MAX_LINE - 2))) == 4 + 1 + MAX_LINE - 2
    for bad in ["", "h", "Help", "s\nq", "s a\0b", "\0s", "e " + "a" * (MAX_LINE - 1)]:
        with pytest.raises(ValueError):
            frame_for_line(bad)


def test_busy_frames_restart_the_time_out_and_a_stall_times_out(start_sim):
    sim = start_sim('when z\n  busy 900 150 "moving"\n  send s "there"\n'
                    'when u\n  stall\n')
    with Controller(sim.host, sim.port, timeout=0.5) as ctl:
        exchange = ctl.command("z ctl 5")  # 0.9 s in all, a frame every 0.15 s
        assert exchange.reply.text == "there"
        assert len(exchange.busy) == 6
        times = [f.time for f in exchange.frames]
        assert times == sorted(times) and exchange.sent <= times[0]
        with pytest.raises(NoReply):
            ctl.command("u start 1")


@pytest.mark.parametrize("steps", [
    '  send h "x"\n  cut 7\n  send R "abcdef"\n',  # a frame cut short
    '  send h "x"\n  close\n',                     # a close in the middle
    '  length 0 "abc"\n',                          # a length field of 0
    '  length 0x80000005 "abcd"\n',                # the top bit set
])
def test_the_end_of_a_connection_is_connection_lost(start_sim, steps):
    sim = start_sim("when i\n" + steps)
    ctl = Controller(sim.host, sim.port, timeout=LIMIT)
    with pytest.raises(ConnectionLost) as lost:
        ctl.image()
    if "cut" in steps:
        assert [f.type for f in lost.value.frames] == ["h", "R"]
        assert lost.value.frames[-1].cut and lost.value.frames[-1].payload == b"ab"
    with pytest.raises(ConnectionLost):
        ctl.command("s")
    ctl.close()  # after a lost connection: nothing to end, no error


def test_context_manager_exits_cleanly_after_a_lost_connection(start_sim):
    sim = start_sim("when s\n  close\n")
    with pytest.raises(ConnectionLost):
        with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
            ctl.command("s")
    # The exit ended nothing more and raised nothing of its own.


def test_exit_ends_the_session_as_q_does(start_sim):
    sim = start_sim()
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        ctl.query("s")
    deadline = time.monotonic() + LIMIT
    while "receives type 'q'" not in sim.log() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert "receives type 'q'" in sim.log()


def test_an_image_of_2000_rows_is_what_was_sent(start_sim):
    row = bytes((i * 7) & 0xFF for i in range(64))
    sim = start_sim('when i\n  send h "snap-shot 64x2000"\n  flood 2000 R "%s"\n'
                    '  send r "2000 rows"\n' % "".join("\\x%02x" % b for b in row))
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        picture = ctl.image()
        assert picture.header == "snap-shot 64x2000"
        assert picture.rows == [row] * 2000
        numpy = pytest.importorskip("numpy")
        array = ctl.image(pixel="u16be").samples
        assert array.shape == (2000, 32)
        assert int(array[0, 0]) == row[0] << 8 | row[1]
        assert numpy.array_equal(picture.array("u8")[5], numpy.frombuffer(row, "u1"))


def _wait_readable(ctl: Controller) -> None:
    """Until the controller's frame has arrived at the client's socket."""
    readable, _, _ = select.select([ctl._sock], [], [], LIMIT)
    assert readable, "no frame arrived"


def _wait_accepting(sim) -> None:
    """Until the simulator takes connections again (after an outage)."""
    deadline = time.monotonic() + LIMIT
    while True:
        try:
            socket.create_connection((sim.host, sim.port), timeout=LIMIT).close()
            return
        except OSError:
            assert time.monotonic() < deadline, "the simulator takes no connection"
            time.sleep(0.02)


@pytest.mark.parametrize("unasked", [True, False])
def test_stop_on_error_sends_nothing_after_the_first_error(start_sim, unasked):
    """With stop_on_error every later command raises and sends nothing, for an
    E that came unasked (after an e) and for one that answered a command."""
    sim = start_sim('when e\n  send E "pin 3 shorted"\nwhen g\n  send E "pin 3 busy"\n')
    with Controller(sim.host, sim.port, timeout=LIMIT, stop_on_error=True) as ctl:
        if unasked:
            ctl.command("e 3 +")
            _wait_readable(ctl)
        with pytest.raises(CommandError, match="pin 3"):
            ctl.command("s" if unasked else "g 3")
        for line in ("s", "z ctl 10"):
            with pytest.raises(CommandError, match="stopped after the controller's error"):
                ctl.command(line)
    assert "receives type 's'" not in sim.log() and "receives type 'z'" not in sim.log()


def test_a_frame_of_max_frame_bytes_is_read_and_one_above_keeps_its_start():
    """The limit is inclusive; a frame above it ends the reading with the
    bytes of it that arrived, marked cut."""
    from vq_external.frames import FrameReader, StreamEnded
    ours, theirs = socket.socketpair()
    with ours, theirs:
        reader = FrameReader(ours, max_frame=6)
        theirs.sendall(b"\0\0\0\x06Rabcde")  # exactly max_frame
        frame = reader.read(time.monotonic() + LIMIT)
        assert (frame.type, frame.payload, frame.cut) == ("R", b"abcde", False)
        theirs.sendall(b"\0\0\0\x07Rabcde")  # one above, its start arrived
        with pytest.raises(StreamEnded) as ended:
            reader.read(time.monotonic() + LIMIT)
        cut = ended.value.frame
        assert cut is not None and (cut.type, cut.payload, cut.cut) == ("R", b"abcde", True)


def _client_waits(*options: str) -> List[float]:
    """The waits the client announces between its reconnect attempts, after a
    controller on loopback that takes its connection, closes it and goes."""
    typed, keys = os.pipe()  # input left open: its end would end the run
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        port = listener.getsockname()[1]
        client = subprocess.Popen([CLIENT, "-p", str(port), *options, "127.0.0.1"],
                                  stdin=typed, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        os.close(typed)
        listener.settimeout(LIMIT)
        conn, _ = listener.accept()
        conn.close()
    try:
        _, err = client.communicate(timeout=LIMIT)
    finally:
        client.kill()
        os.close(keys)
    return [float(w) for w in re.findall(rb"reconnecting in ([0-9.]+) s", err)]


def test_the_reconnect_waits_are_the_clients():
    """0.5 s doubling to 8 s by default; the same rule for any MIN:MAX, as the
    client announces its waits."""
    from vq_external import reconnect_delay
    help_text = subprocess.run([CLIENT, "--help"], capture_output=True, text=True).stdout
    first, last = (float(v) for v in re.search(r"\(default ([0-9.]+):([0-9.]+)\)",
                                                help_text).groups())
    assert [reconnect_delay(n) for n in range(1, 8)] == \
        [reconnect_delay(n, first, last) for n in range(1, 8)]
    # Whole milliseconds (the client's unit) that double exactly in binary.
    waits = _client_waits("--reconnect=4", "--reconnect-delay", "0.125:0.5")
    assert waits == [reconnect_delay(n, 0.125, 0.5) for n in range(1, 5)]


def test_an_error_between_commands_is_raised_by_the_next_call(start_sim):
    sim = start_sim('when e\n  send E "pin 3 shorted"\nwhen Q\n  send Q\n')
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        assert ctl.command("e 3 +").frames == []  # returns at once
        _wait_readable(ctl)
        with pytest.raises(CommandError, match="pin 3 shorted"):
            ctl.command("s")  # not sent: the late error comes first
        assert ctl.query("s").startswith("session open")
        ctl.command("Q")  # returns at once; the controller answers Q and closes
        deadline = time.monotonic() + LIMIT
        while "client gone" not in sim.log() and time.monotonic() < deadline:
            time.sleep(0.02)
        with pytest.raises(SessionEnded):
            ctl.command("s")


def test_frames_iterates_over_the_raw_stream(start_sim):
    sim = start_sim('when e\n  send I "a"\n  send I "b"\n  close\n')
    ctl = Controller(sim.host, sim.port, timeout=LIMIT)
    ctl.command("e 1 +")
    assert [f.text for f in ctl.frames()] == ["a", "b"]


# ---- One reply rule, two languages --------------------------------------------

SIDE_BY_SIDE = (EVERY_REPLY + 'next\n  send E "pin 3 busy"\n'
                'when g\n  send I "busy"\n  send g "1=5"\n'
                'when k\n  send w "unknown type"\n'
                'when i\n  send h "x"\n  send R "abc"\n  send R "def"\n  cut 7\n  send R "ghi"\n')
LINES = ["s", "g 1", "e 3 +", "s", "k", "i"]


def package_waits(sim) -> Dict[int, List[str]]:
    waits: Dict[int, List[str]] = {}
    ctl = Controller(sim.host, sim.port, timeout=LIMIT)
    for number, line in enumerate(LINES, 1):
        try:
            frames = ctl.command(line).frames
        except CommandError as error:
            frames = error.exchange.frames
        except ConnectionLost as lost:
            frames = lost.frames
        if line[0] not in replies.NO_WAIT:
            waits[number] = [f.type + ("/cut" if f.cut else "") for f in frames]
    return waits


def client_waits(sim) -> Dict[int, List[str]]:
    args = [CLIENT, "--json", "-p", str(sim.port)]
    for line in LINES:
        args += ["-c", line]
    run = subprocess.run(args + [sim.host], capture_output=True, timeout=4 * LIMIT)
    waits: Dict[int, List[str]] = {}
    for raw in run.stdout.splitlines():
        record = json.loads(raw)
        if record.get("dir") == "<" and record["command"] is not None:
            waits.setdefault(record["command"], []).append(
                record["type"] + ("/cut" if record.get("cut") else ""))
    return waits


def test_the_same_frames_end_the_same_waits_in_both(start_sim):
    from_package = package_waits(start_sim(SIDE_BY_SIDE))
    from_client = client_waits(start_sim(SIDE_BY_SIDE))
    assert from_package == from_client
    assert from_package[1] == ["I"] + KEEPING + ["s"]
    assert from_package[4] == ["E"]
    assert from_package[6] == ["h", "R", "R", "R/cut"]


def peak_virtual_mb() -> float:
    """The process's peak virtual size: a buffer reserved shows even untouched."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) / 1024
    return 0.0


@pytest.mark.parametrize("length_field", [b"\x7f\xff\xff\xff", b"\x04\x00\x00\x01"])
def test_a_length_field_above_the_limit_is_connection_lost(length_field):
    fake = FakeController(length_field + b"s", stay=True)
    try:
        with Controller("127.0.0.1", fake.port, timeout=LIMIT) as ctl:
            with pytest.raises(ConnectionLost, match="above the limit") as raised:
                ctl.command("s")
            assert [f.type for f in raised.value.frames] in ([], ["s"])
    finally:
        fake.stop()


def test_a_length_field_costs_only_what_arrives():
    before = peak_virtual_mb()
    fake = FakeController(b"\x7f\xff\xff\xff" + b"s" + b"x" * 100000)
    try:
        with Controller("127.0.0.1", fake.port, timeout=LIMIT, max_frame=1 << 31) as ctl:
            with pytest.raises(ConnectionLost, match="inside a frame") as raised:
                ctl.command("s")
            assert raised.value.frames[-1].cut
            assert len(raised.value.frames[-1].payload) == 100000
    finally:
        fake.stop()
    assert peak_virtual_mb() - before < 100


OUTAGE_ON_Z = 'when z\n  send I "moving"\n  outage %d\n'


def test_reconnect_raises_for_the_lost_exchange_then_connects_again(start_sim):
    sim = start_sim(OUTAGE_ON_Z % 300)
    seen = []
    with Controller(sim.host, sim.port, timeout=LIMIT, reconnect=5,
                    on_reconnect=seen.append) as ctl:
        with pytest.raises(ConnectionLost):
            ctl.command("z ctl 120")
        assert ctl.query("s").startswith("session open")
        assert ctl.reconnects == 1
        assert seen == [ctl]
    assert sim.log().count("receives type 'z'") == 1  # never sent again


def test_reconnect_gives_up_after_its_attempts(start_sim):
    sim = start_sim(OUTAGE_ON_Z % 10000)
    ctl = Controller(sim.host, sim.port, timeout=LIMIT, reconnect=2)
    with pytest.raises(ConnectionLost):
        ctl.command("z ctl 120")
    with pytest.raises(ConnectionLost, match="after 2 attempts"):
        ctl.query("s")
    assert ctl.reconnects == 0


def test_without_reconnect_a_loss_stays_lost(start_sim):
    sim = start_sim(OUTAGE_ON_Z % 300)
    ctl = Controller(sim.host, sim.port, timeout=LIMIT)
    with pytest.raises(ConnectionLost):
        ctl.command("z ctl 120")
    _wait_accepting(sim)  # the outage is over: a reconnect would succeed now
    with pytest.raises(ConnectionLost):
        ctl.query("s")


def test_a_refused_connect_is_a_controller_error():
    with socket.socket() as probe:  # a port that nobody listens on
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(ConnectFailed) as raised:
        Controller("127.0.0.1", port, timeout=LIMIT)
    assert isinstance(raised.value, ControllerError)
    assert isinstance(raised.value, ConnectionError)


TIMELAPSE = "when i\n  timelapse 4 50\n  image 32 24 u16le bits=12\n"


def test_images_come_as_one_array_with_their_times(start_sim):
    numpy = pytest.importorskip("numpy")
    sim = start_sim("when i\n  image 32 24 u16le bits=12\n")
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        taken = ctl.images(3, pixel="u16le")
        plain = ctl.images(2)
    assert all(isinstance(image, Image) and image.pixel == "u16le" for image in taken)
    stack, times = as_array(taken, "u16le")
    assert stack.shape == (3, 24, 32)
    assert stack.dtype == numpy.uint16
    assert 0 < stack.max() <= 4095
    assert times[0] == 0.0 and times[1] > 0 and times[2] > times[1]
    assert [len(p.rows) for p in plain] == [24, 24]


def test_save_stack_is_an_imagej_stack(tmp_path):
    numpy = pytest.importorskip("numpy")
    tifffile = pytest.importorskip("tifffile")
    from vq_external import save_stack
    data = numpy.arange(3 * 4 * 5, dtype=numpy.uint16).reshape(3, 4, 5)
    save_stack(str(tmp_path / "s.tif"), data, bits=12, times=[0.0, 0.5, 1.0])
    with tifffile.TiffFile(str(tmp_path / "s.tif")) as tif:
        meta = tif.imagej_metadata
        assert len(tif.pages) == 3
        assert (tif.asarray() == data).all()
    assert meta["images"] == 3 and meta["max"] == 4095.0 and meta["finterval"] == 0.5


def test_the_clients_stack_opens_in_tifffiles_imagej_reader(start_sim, tmp_path):
    numpy = pytest.importorskip("numpy")
    tifffile = pytest.importorskip("tifffile")
    sim = start_sim(TIMELAPSE)
    path = tmp_path / "run.tif"
    client = subprocess.Popen([CLIENT, "--stack", str(path), "--pixel", "u16le", "--bits",
                               "12", "-p", str(sim.port), sim.host],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE)
    client.stdin.write(b"i\n")
    client.stdin.flush()
    seen, deadline = b"", time.monotonic() + LIMIT
    while seen.count(b"Got last line") < 4 and time.monotonic() < deadline:
        if select.select([client.stdout], [], [], 0.1)[0]:
            seen += os.read(client.stdout.fileno(), 65536)
    _, err = client.communicate(b"q\n", timeout=LIMIT)
    assert client.returncode == 0, err
    with tifffile.TiffFile(str(path)) as tif:
        meta = tif.imagej_metadata
        data = tif.asarray()
        names = [page.tags["PageName"].value for page in tif.pages]
    assert meta["images"] == 4 and meta["frames"] == 4 and meta["max"] == 4095.0
    # finterval is the arrivals' median gap, so the machine's load sets it
    # (frames held up arrive together); the writer's rule for it is tested
    # with set times in the C++ suite. Here: a positive number where given.
    assert "finterval" not in meta or meta["finterval"] > 0
    assert data.shape == (4, 24, 32) and data.dtype == numpy.uint16 and data.max() <= 4095
    assert meta["Labels"][0].startswith("t=0.000 ms 20") and "Z snap-shot 32x24" in meta["Labels"][0]
    assert names[3].startswith("t=") and names == meta["Labels"]


IJ_JAR = "/usr/share/java/ij.jar"


def imagej_reads(tmp_path, path) -> str:
    """What ImageJ's own reader sees in path (one line of ImageJRead)."""
    source = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "support",
                          "ImageJRead.java")
    if not os.path.exists(tmp_path / "ImageJRead.class"):
        subprocess.run(["javac", "-cp", IJ_JAR, "-d", str(tmp_path), source], check=True,
                       timeout=LIMIT * 6)
    done = subprocess.run(["java", "-Djava.awt.headless=true", "-cp",
                           IJ_JAR + os.pathsep + str(tmp_path), "ImageJRead", str(path)],
                          capture_output=True, text=True, timeout=LIMIT * 6, check=True)
    return done.stdout.strip()


def test_a_stack_reads_while_it_grows_after_a_kill_and_once_finished(start_sim, tmp_path):
    """The stack under its name as it grows: tifffile and ImageJ see every
    completed page while the run goes on and after SIGKILL; --finish-stack
    gives every reader every page, with its label."""
    tifffile = pytest.importorskip("tifffile")
    have_imagej = os.path.exists(IJ_JAR) and subprocess.run(
        ["sh", "-c", "command -v javac && command -v java"], capture_output=True).returncode == 0
    sim = start_sim("when i\n  timelapse 40 100\n  image 32 24 u16le bits=12\n")
    path = tmp_path / "run.tif"
    client = subprocess.Popen([CLIENT, "--stack", str(path), "--pixel", "u16le", "--bits",
                               "12", "-p", str(sim.port), sim.host],
                              stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
    client.stdin.write(b"i\n")
    client.stdin.flush()
    sidecar = tmp_path / "run.tif.jsonl"
    deadline = time.monotonic() + LIMIT
    while (not sidecar.exists() or len(sidecar.read_bytes().splitlines()) < 3) and \
            time.monotonic() < deadline:
        time.sleep(0.02)
    with tifffile.TiffFile(str(path)) as tif:  # while the run goes on
        assert tif.series[0].shape[0] >= 3
    if have_imagej:
        assert int(imagej_reads(tmp_path, path).split()[0].split("=")[1]) >= 3
    client.kill()
    client.wait(timeout=LIMIT)
    pages = len(sidecar.read_bytes().splitlines())
    with tifffile.TiffFile(str(path)) as tif:
        killed = tif.series[0].asarray()
        assert killed.shape == (pages, 24, 32) and len(tif.pages) == 1
    if have_imagej:
        seen = imagej_reads(tmp_path, path)
        assert seen.startswith(f"slices={pages} frames={pages} width=32 max=4095.0"), seen
    done = subprocess.run([CLIENT, "--finish-stack", str(path)], capture_output=True,
                          text=True, timeout=LIMIT)
    assert done.returncode == 0, done.stderr
    with tifffile.TiffFile(str(path)) as tif:
        assert len(tif.pages) == pages
        assert (tif.asarray() == killed).all()
        labels = tif.imagej_metadata["Labels"]
        assert len(labels) == pages and all("Z snap-shot 32x24" in label for label in labels)
        # The gaps' median, so the load sets it: present where it is above 0.
        assert tif.imagej_metadata.get("finterval", 1.0) > 0
    if have_imagej:
        seen = imagej_reads(tmp_path, path)
        assert seen.startswith(f"slices={pages} frames={pages} width=32 max=4095.0 "), seen
        assert float(seen.split()[4].split("=")[1]) >= 0, seen
        assert seen.endswith("snap-shot 32x24 u16le"), seen
    else:
        pytest.skip("ImageJ (Debian's imagej) or javac is missing: read with tifffile only")


def test_leaving_after_an_error_does_not_wait_the_time_out(start_sim, caplog):
    import logging
    # The script fails; q is answered halfway through a time-out: a close that
    # waited the whole time-out would take that answer, one that waits its
    # short grace is gone long before it. (A time-out of the controller's
    # closes the connection at once, with no q to wait for.)
    sim = start_sim('when q\n  delay 2000\n  send s "late"\n')
    with caplog.at_level(logging.DEBUG, logger="vq_external"):
        with pytest.raises(RuntimeError):
            with Controller(sim.host, sim.port, timeout=4.0) as ctl:
                ctl.query("s")
                raise RuntimeError("the lab script fails")
    messages = [r.getMessage() for r in caplog.records if r.name == "vq_external"]
    leaving = [i for i, m in enumerate(messages) if m.startswith("sends 'q'")]
    assert len(leaving) == 1, messages
    assert not [m for m in messages[leaving[0]:] if m.startswith("received")], messages


def test_every_frame_is_a_debug_line_and_nothing_is_printed(start_sim, caplog, capsys):
    import logging
    sim = start_sim()
    with caplog.at_level(logging.DEBUG, logger="vq_external"):
        with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
            ctl.query("s")
    messages = [r.getMessage() for r in caplog.records if r.name == "vq_external"]
    assert any(m.startswith("sends 's'") for m in messages)
    assert any(m.startswith("received 's'") for m in messages)
    assert capsys.readouterr() == ("", "")


def test_a_late_answer_is_never_taken_for_the_next_commands(start_sim):
    from vq_external import UnexpectedReply
    # The lab user's sequence: e opens no wait; its E comes late, during s's
    # wait, and s's own answer after it.
    # The E and the late answer come in one write, so both are there when the
    # next command looks for frames left over.
    sim = start_sim('when e\n  delay 200\nwhen s\n  together 2\n  send E "pin 3 busy"\n'
                    '  send s "state after a while"\n')
    with Controller(sim.host, sim.port, timeout=LIMIT) as ctl:
        ctl.command("e 3 +")
        with pytest.raises(CommandError, match="pin 3 busy"):
            ctl.command("s")
        answer = ctl.query("g 1", expect="g")
        assert answer.startswith("1=")
        assert [f.text for f in ctl.unsolicited] == ["state after a while"]
        with pytest.raises(UnexpectedReply) as raised:
            ctl.query("m", expect="g")  # answered by m's lines and a state line
        assert [f.type for f in raised.value.frames] == ["m", "s"]


def test_a_0xff_frame_ends_the_run_as_the_client_ends_it():
    fake = FakeController(b"\x00\x00\x00\x01\xff", stay=True)
    try:
        ctl = Controller("127.0.0.1", fake.port, timeout=LIMIT)
        with pytest.raises(ConnectionLost, match="0xff"):
            ctl.command("s")
        with pytest.raises(ConnectionLost):
            ctl.query("s")
    finally:
        fake.stop()


def test_q_upper_case_returns_at_once():
    # The fake answers nothing to Q and keeps the connection: a Q that waited
    # for an answer would end in NoReply after the whole time-out.
    fake = FakeController(b"", stay=True)
    ctl = None
    try:
        ctl = Controller("127.0.0.1", fake.port, timeout=LIMIT)
        assert ctl.command("Q").frames == []
    finally:
        fake.stop()  # closes the connection, so that leaving does not wait
        if ctl is not None:
            ctl.close()


def test_a_frame_cut_after_its_type_is_kept_in_the_loss():
    fake = FakeController(b"\x00\x00\x00\x05g")  # then the close
    try:
        ctl = Controller("127.0.0.1", fake.port, timeout=LIMIT)
        with pytest.raises(ConnectionLost) as raised:
            ctl.command("g 1")
        cut = raised.value.frames[-1]
        assert cut.cut and cut.type == "g" and cut.payload == b""
    finally:
        fake.stop()
