#!/usr/bin/env python3
"""The Python package beside the console client, against the same simulator
on loopback: wall time per command (N commands s, the fixed cost of a run
taken off through N = 0 for the client) and per image row (one image of
20,000 rows of 3,069 bytes), medians of a few runs. Then the package's frame
reader alone: CPU per row of 64, 3,069 and 65,000 bytes fed by another
process over a socket pair, beside a raw drain of the same bytes.

usage: python_bench.py SIMULATOR CLIENT [--quick]"""

from __future__ import annotations

import os
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
from vq_external import Controller  # noqa: E402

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


def main() -> int:
    simulator, client = sys.argv[1:3]
    quick = "--quick" in sys.argv[3:]
    commands, rows, reps = (200, 2000, 3) if quick else (2000, 20000, 5)
    package, console = per_command(simulator, client, commands, reps)
    print("%-26s %12s %12s %7s" % ("", "package", "client", "ratio"))
    print("%-26s %9.1f us %9.1f us %7.2f" % ("per command (%d)" % commands, package * 1e6,
                                            console * 1e6, package / console))
    package, console = per_row(simulator, client, rows, reps)
    print("%-26s %9.2f us %9.2f us %7.2f" % ("per image row (%d)" % rows, package * 1e6,
                                            console * 1e6, package / console))
    reader_rows(quick, reps)
    return 0


if __name__ == "__main__":
    sys.exit(main())
