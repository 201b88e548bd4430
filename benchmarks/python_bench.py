#!/usr/bin/env python3
"""The Python package beside the console client, against the same simulator
on loopback: wall time per command (N commands s, the fixed cost of a run
taken off through N = 0 for the client) and per image row (one image of
20,000 rows of 3,069 bytes), medians of a few runs. Then the package's frame
reader alone: CPU per row of 64, 3,069 and 65,000 bytes fed by another
process over a socket pair, beside a raw drain of the same bytes. Last,
images() and stream(), of Controller and of aio.Controller, at the
client's pace: CPU per row of one image of 64-byte and 3,069-byte rows
beside the client's (the client's fixed cost of a run taken off through a
one-row image), all fed by the same fast feeder on loopback, the package's
peak memory (tracemalloc, in a run of its own) against the image's payload,
and the kept drain (the bytes received and kept, no framing).

usage: python_bench.py SIMULATOR CLIENT [--quick]
       taskset -c 3-4 python_bench.py SIMULATOR CLIENT --pace-only"""

from __future__ import annotations

import asyncio
import contextlib
import os
import select
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from vq_external import Controller, aio  # noqa: E402

HOST = "127.0.0.1"


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def start(simulator: str, *options: str):
    port = free_port()
    process = subprocess.Popen([simulator, "--listen", HOST, "--port", str(port)] +
                               list(options), stderr=subprocess.PIPE, text=True)
    assert "listening" in process.stderr.readline()
    # The log goes on: drain it so that the simulator never blocks on it.
    subprocess.Popen(["cat"], stdin=process.stderr, stdout=subprocess.DEVNULL)
    return process, port


def client_run(client: str, port: int, stdin: bytes, args=()) -> float:
    started = time.perf_counter()
    subprocess.run([client, "-p", str(port), *args, HOST], input=stdin,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                   timeout=600)
    return time.perf_counter() - started


def per_command(simulator: str, client: str, commands: int, reps: int):
    process, port = start(simulator, "--busy", "0")
    try:
        package, console = [], []
        for _ in range(reps):
            with Controller(HOST, port, timeout=10) as ctl:
                started = time.perf_counter()
                for _ in range(commands):
                    ctl.command("s")
                package.append((time.perf_counter() - started) / commands)
            base = client_run(client, port, b"")
            full = client_run(client, port, b"s\n" * commands)
            console.append((full - base) / commands)
        return statistics.median(package), statistics.median(console)
    finally:
        process.terminate()
        process.wait()


def per_row(simulator: str, client: str, rows: int, reps: int):
    process, port = start(simulator, "--rows", str(rows), "--width", "3069")
    try:
        package, console = [], []
        for _ in range(reps):
            with Controller(HOST, port, timeout=10) as ctl:
                started = time.perf_counter()
                picture = ctl.image()
                package.append((time.perf_counter() - started) / rows)
                assert len(picture.rows) == rows
            console.append(client_run(client, port, b"", ["-c", "i"]) / rows)
        return statistics.median(package), statistics.median(console)
    finally:
        process.terminate()
        process.wait()


def row_stream(rows: int, width: int) -> bytes:
    row = bytes(range(256)) * (width // 256 + 1)
    frame = (width + 1).to_bytes(4, "big") + b"R" + row[:width]
    return frame * rows


def reader_cpu(stream: bytes, frames: int, raw: bool) -> float:
    """CPU seconds of this process reading the stream, fed by a child."""
    reading, feeding = socket.socketpair()
    child = os.fork()
    if child == 0:
        reading.close()
        feeding.sendall(stream)
        feeding.close()
        os._exit(0)
    feeding.close()
    started = time.process_time()
    if raw:
        buffer = bytearray(65536)
        while reading.recv_into(buffer):
            pass
    else:
        from vq_external.frames import FrameReader, StreamEnded
        reader = FrameReader(reading)
        try:
            for _ in range(frames + 1):
                reader.read()
        except StreamEnded:
            pass
    spent = time.process_time() - started
    os.waitpid(child, 0)
    reading.close()
    return spent


def reader_rows(quick: bool, reps: int) -> None:
    print("%-22s %14s %14s %7s" % ("frame reader", "reader/row", "raw drain/row", "ratio"))
    for width, rows in ((64, 100000), (3069, 20000), (65000, 1000)):
        rows = rows // 10 if quick else rows
        stream = row_stream(rows, width)
        reader = statistics.median(reader_cpu(stream, rows, False) for _ in range(reps))
        drain = statistics.median(reader_cpu(stream, rows, True) for _ in range(reps))
        print("%-22s %11.3f us %11.3f us %7.2f" % ("rows of %d bytes" % width,
                                                   reader / rows * 1e6, drain / rows * 1e6,
                                                   reader / drain))


def client_cpu(client: str, port: int) -> float:
    """CPU seconds of one run of the client taking one image: i typed, the
    image read to the connection's end (the feeder closes it), then its
    standard input closed."""
    process = subprocess.Popen([client, "-p", str(port), HOST], stdin=subprocess.PIPE,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    process.stdin.write(b"i\n")
    process.stdin.flush()
    ready, _, _ = select.select([process.stderr], [], [], 600)
    assert ready, "the client did not report the connection's end"
    process.stderr.readline()  # its line about the connection's end
    process.stdin.close()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    process.stderr.close()
    return usage.ru_utime + usage.ru_stime


def package_run(mode: str, port: int, traced: bool) -> tuple:
    """(CPU seconds, tracemalloc peak bytes or 0, row count) of one image
    taken through images() or stream(), measured in a process of its own
    so that nothing of an earlier run is counted."""
    out = subprocess.run([sys.executable, __file__, "--measure", mode, str(port),
                          "traced" if traced else "plain"],
                         capture_output=True, text=True, check=True, timeout=600).stdout
    cpu, peak, rows = out.split()
    return float(cpu), int(peak), int(rows)


def kept_drain(port: int) -> float:
    """CPU seconds of taking the image's bytes with no framing at all, kept
    in one buffer (what keeping an image costs in fresh memory), in a
    process of its own; the session opened and i sent first."""
    return float(subprocess.run([sys.executable, __file__, "--measure", "drain", str(port),
                                 "plain"], capture_output=True, text=True, check=True,
                                timeout=600).stdout.split()[0])


def measure(mode: str, port: int, traced: bool) -> int:
    """The child of package_run and kept_drain: prints CPU seconds, peak
    bytes, rows."""
    import tracemalloc
    if mode == "drain":
        with socket.create_connection((HOST, port)) as conn:
            conn.sendall(frame("o", b'my_session "bench"'))
            conn.recv(64)
            piece, kept = bytearray(65536), bytearray()
            started = time.process_time()
            conn.sendall(frame("i"))
            while True:
                got = conn.recv_into(piece)
                if not got:
                    break
                kept += memoryview(piece)[:got]
            print(time.process_time() - started, 0, 0)
        return 0
    if mode.startswith("aio"):
        spent, peak, picture = asyncio.run(aio_measure(mode, port, traced))
        print(spent, peak, len(picture.rows))
        return 0
    with Controller(HOST, port, timeout=60) as ctl:
        if traced:
            tracemalloc.start()
        started = time.process_time()
        if mode == "images":
            picture = ctl.images(1)[0]
        else:
            picture = next(iter(ctl.stream("i", count=1)))
        spent = time.process_time() - started
        peak = tracemalloc.get_traced_memory()[1] if traced else 0
    print(spent, peak, len(picture.rows))
    return 0


async def aio_measure(mode: str, port: int, traced: bool) -> tuple:
    """measure() through the asyncio controller."""
    import tracemalloc
    async with aio.Controller(HOST, port, timeout=60) as ctl:
        if traced:
            tracemalloc.start()
        started = time.process_time()
        if mode == "aio-images":
            picture = (await ctl.images(1))[0]
        else:
            async for picture in ctl.stream("i", count=1):
                break
        spent = time.process_time() - started
        return spent, tracemalloc.get_traced_memory()[1] if traced else 0, picture


def frame(type_char: str, payload: bytes = b"") -> bytes:
    return (len(payload) + 1).to_bytes(4, "big") + type_char.encode("latin-1") + payload


def feeder(rows: int, width: int) -> tuple:
    """(pid, port) of a process on loopback that plays the controller as
    fast as it can: y to o, then to i one prebuilt image (h, rows R, r) and
    the connection's close, which ends the client's run. The simulator logs
    and writes frame by frame, so it would bound both readers."""
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(8)
    port = listener.getsockname()[1]
    child = os.fork()
    if child:
        listener.close()
        return child, port
    image = (frame("h", b"snap-shot %dx%d" % (width, rows)) +
             row_stream(rows, width) + frame("r"))
    while True:
        conn, _ = listener.accept()
        with conn, contextlib.suppress(OSError):  # a reader gone early
            held = b""
            while True:
                data = conn.recv(65536)
                if not data:
                    break
                held += data
                while len(held) >= 5 and len(held) >= 4 + int.from_bytes(held[:4], "big"):
                    end = 4 + int.from_bytes(held[:4], "big")
                    kind, held = held[4:5], held[end:]
                    if kind == b"o":
                        conn.sendall(frame("y", b"bench"))
                    elif kind == b"i":
                        conn.sendall(image)
                    if kind in b"iq":
                        held, data = b"", b""
                        break
                if not data:
                    break


def pace(client: str, quick: bool, reps: int) -> None:
    print("%-24s %-14s %11s %9s %14s" % ("at the client's pace", "reader", "CPU/row",
                                         "÷ client", "peak ÷ payload"))
    for width, rows in ((64, 1000000), (3069, 100000)):
        rows = rows // 10 if quick else rows
        one, one_port = feeder(1, width)
        full, port = feeder(rows, width)
        try:
            console = statistics.median(client_cpu(client, port) - client_cpu(client, one_port)
                                        for _ in range(reps)) / rows
            name = "%d rows of %d B" % (rows, width)
            print("%-24s %-14s %8.3f us" % (name, "client", console * 1e6))
            for mode in ("images", "stream", "aio-images", "aio-stream"):
                cpu = statistics.median(package_run(mode, port, False)[0]
                                        for _ in range(reps)) / rows
                _, peak, got = package_run(mode, port, True)
                assert got == rows
                print("%-24s %-14s %8.3f us %9.1f %12.2f" % (
                    "", mode.replace("-", " ") + "()", cpu * 1e6, cpu / console,
                    peak / (rows * width)))
            drain = statistics.median(kept_drain(port) for _ in range(reps)) / rows
            print("%-24s %-14s %8.3f us %9.1f" % ("", "kept drain", drain * 1e6,
                                                   drain / console))
        finally:
            for pid in (one, full):
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)


def main() -> int:
    if sys.argv[1] == "--measure":
        return measure(sys.argv[2], int(sys.argv[3]), sys.argv[4] == "traced")
    simulator, client = sys.argv[1:3]
    quick = "--quick" in sys.argv[3:]
    if "--pace-only" in sys.argv[3:]:
        pace(client, quick, 5)
        return 0
    commands, rows, reps = (200, 2000, 3) if quick else (2000, 20000, 5)
    package, console = per_command(simulator, client, commands, reps)
    print("%-26s %12s %12s %7s" % ("", "package", "client", "ratio"))
    print("%-26s %9.1f us %9.1f us %7.2f" % ("per command (%d)" % commands, package * 1e6,
                                            console * 1e6, package / console))
    package, console = per_row(simulator, client, rows, reps)
    print("%-26s %9.2f us %9.2f us %7.2f" % ("per image row (%d)" % rows, package * 1e6,
                                            console * 1e6, package / console))
    reader_rows(quick, reps)
    pace(client, quick, reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
