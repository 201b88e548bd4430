"""follow() against a stack that grows: a StackWriter in another process that
finishes, one that is killed mid-run, and the client's own --stack."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path
from typing import List

import pytest

from conftest import CLIENT, LIMIT, ROOT
from vq_external import Image, follow

WIDTH, HEIGHT = 300, 200  # a page of 120 kB: its write is no single step

# Writes pages whose every sample is the page's number (mod 256), pausing
# between them; u16 pages hold the number times 257.
WRITER = textwrap.dedent("""\
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from vq_external import Image, StackWriter
    path, pages, pixel = sys.argv[2], int(sys.argv[3]), sys.argv[4]
    with StackWriter(path, sync=60) as stack:
        n = 0
        while pages == 0 or n < pages:
            n += 1
            value = (n % 256).to_bytes(1, "little")
            row = value * {width} if pixel == "u8" else (n % 256 * 257).to_bytes(2, "little") * {width}
            stack.write(Image("page %d" % n, [row] * {height}, time.monotonic(), time.time(),
                              pixel=pixel))
            print(n, flush=True)
            time.sleep(0.01)
    """).format(width=WIDTH, height=HEIGHT)


def start_writer(tmp_path: Path, pages: int, pixel: str = "u8") -> "subprocess.Popen[str]":
    script = tmp_path / "writer.py"
    script.write_text(WRITER)
    return subprocess.Popen([sys.executable, str(script), str(ROOT / "python"),
                             str(tmp_path / "run.tif"), str(pages), pixel],
                            stdout=subprocess.PIPE, text=True)


def check_whole(image: Image, n: int, pixel: str) -> None:
    """A page is all of one writer's page: every sample its number."""
    sample = (n % 256).to_bytes(1, "little") if pixel == "u8" else \
        (n % 256 * 257).to_bytes(2, "little")
    assert len(image.rows) == HEIGHT
    assert all(row == sample * WIDTH for row in image.rows), "page %d is torn" % n
    assert image.header == "page %d" % n and image.label.endswith("page %d" % n)
    assert not image.partial


@pytest.mark.parametrize("pixel", ["u8", "u16le"])
def test_every_page_of_a_finished_stack_comes_once_whole_in_order(tmp_path, pixel):
    writer = start_writer(tmp_path, 40, pixel)
    try:
        pages: List[Image] = list(follow(str(tmp_path / "run.tif"), timeout=LIMIT))
        assert writer.wait(timeout=LIMIT) == 0
    finally:
        writer.kill()
    assert len(pages) == 40
    for n, image in enumerate(pages, start=1):
        check_whole(image, n, pixel)
        assert image.pixel == pixel
    times = [p.time for p in pages]
    assert times[0] == 0 and times == sorted(times)


def test_a_killed_writer_leaves_whole_pages_and_the_timeout_ends_the_wait(tmp_path):
    writer = start_writer(tmp_path, 0)
    seen: List[Image] = []
    try:
        for image in follow(str(tmp_path / "run.tif"), timeout=2.0):
            seen.append(image)
            if len(seen) == 10:
                writer.send_signal(signal.SIGKILL)
            assert len(seen) < 10000
    finally:
        writer.kill()
        writer.wait(timeout=LIMIT)
    assert len(seen) >= 10
    for n, image in enumerate(seen, start=1):
        check_whole(image, n, "u8")


def test_a_stack_file_that_never_appears_ends_at_the_timeout(tmp_path):
    start = time.monotonic()
    assert list(follow(str(tmp_path / "none.tif"), timeout=0.2)) == []
    assert time.monotonic() - start < LIMIT


def test_the_clients_stack_is_followed_while_the_run_goes_on(tmp_path, controller_sim):
    sim = controller_sim("when i\n  timelapse 20 50\n  image 32 16\n  send s \"done\"\n")
    stack = tmp_path / "lapse.tif"
    run = subprocess.Popen([CLIENT, "-p", str(sim.port), "--stack", str(stack), sim.host],
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    pages: List[Image] = []
    try:
        run.stdin.write(b"i\n")
        run.stdin.flush()
        for image in follow(str(stack), timeout=LIMIT):
            pages.append(image)
            if len(pages) == 20:  # the run goes on until it is told to end
                run.stdin.write(b"q\n")
                run.stdin.close()
        assert run.wait(timeout=LIMIT) == 0, run.stderr.read()
    finally:
        run.kill()
    assert len(pages) == 20
    assert all(len(p.rows) == 16 and p.width == 32 and not p.partial for p in pages)
    assert pages[0].label.startswith("t=0.000 ms")
