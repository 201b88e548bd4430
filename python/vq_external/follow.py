"""Following a stack as it grows: each page that a run's --stack (or a
StackWriter) completes, as an Image, as soon as its line in FILE.jsonl is
whole. That line is appended after the page's samples are written, so a page
is never read before all of it is in the file."""

from __future__ import annotations

import datetime
import json
import os
import struct
import time
from typing import Iterator, Optional, Tuple

from .images import Image
from .stacks import SAMPLES_START, stack_file_name

POLL = 0.05  # seconds between looks at a file that has not grown
_BITS, _PAGE_NAME = 258, 285


def _first_directory(fd: int) -> Tuple[int, bool]:
    """The bytes per sample and whether the file is finished (its first
    directory names its page: the labels are written as it is finished)."""
    head = os.pread(fd, SAMPLES_START, 0)
    if len(head) < 16 or head[:2] != b"II":
        return 0, False
    big = struct.unpack_from("<H", head, 2)[0] == 43
    at = struct.unpack_from("<Q", head, 8)[0] if big else struct.unpack_from("<I", head, 4)[0]
    count_size, entry_size = (8, 20) if big else (2, 12)
    if at + count_size > len(head):
        return 0, False
    count = struct.unpack_from("<Q" if big else "<H", head, at)[0]
    sample, finished = 0, False
    for i in range(min(count, (len(head) - at - count_size) // entry_size)):
        entry = at + count_size + i * entry_size
        tag = struct.unpack_from("<H", head, entry)[0]
        value_at = entry + (12 if big else 8)
        if tag == _BITS:
            sample = struct.unpack_from("<H", head, value_at)[0] // 8
        finished = finished or tag == _PAGE_NAME
    return sample, finished


def _wall(iso: str) -> float:
    moment = datetime.datetime.strptime(iso, "%Y-%m-%dT%H:%M:%S.%fZ")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def _page(fd: int, sample: int, line: dict) -> Image:
    width, height = line["width"], line["height"]
    size = width * height * sample
    data = os.pread(fd, size, SAMPLES_START + (line["page"] - 1) * size)
    row = width * sample
    rows = [data[y * row:(y + 1) * row] for y in range(height)]
    return Image(line.get("text", ""), rows, time=line["ms"] / 1000.0, wall=_wall(line["time"]),
                 partial=line["partial"], connection=line.get("connection", 1),
                 pixel="u8" if sample == 1 else "u16le", label=line.get("label", ""))


def follow(path: str, timeout: Optional[float] = None) -> Iterator[Image]:
    """Yields each completed page of the stack at path (and its later files,
    FILE-2.tif ...) as an Image: its samples (16-bit ones little-endian, as
    the file holds them), time (seconds since the first page), wall and label
    from FILE.jsonl. Waits for the next page; ends once the stack is finished
    or when no new page came for timeout seconds (None: waits on)."""
    number = 1
    last_news = time.monotonic()
    while True:
        name = stack_file_name(path, number)
        while not os.path.exists(name + ".jsonl"):
            if timeout is not None and time.monotonic() - last_news > timeout:
                return
            time.sleep(POLL)
        fd = os.open(name, os.O_RDONLY | os.O_CLOEXEC)
        try:
            with open(name + ".jsonl", "rb") as lines:
                held = b""
                while True:
                    chunk = lines.read()
                    held += chunk
                    sample, finished = _first_directory(fd)
                    while b"\n" in held and sample:
                        text, held = held.split(b"\n", 1)
                        yield _page(fd, sample, json.loads(text))
                        last_news = time.monotonic()
                    if chunk:
                        continue
                    if finished:
                        rest = lines.read()  # a line appended before the file was finished
                        if not rest and b"\n" not in held:
                            break  # every page of this file is taken
                        held += rest
                        continue
                    if timeout is not None and time.monotonic() - last_news > timeout:
                        return
                    time.sleep(POLL)
        finally:
            os.close(fd)
        number += 1
        if not os.path.exists(stack_file_name(path, number) + ".jsonl"):
            return  # the stack is finished
