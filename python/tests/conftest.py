"""Fixtures: the project's controller_sim started on a free loopback port,
with a scenario written by the test. VQ_SIM_PATH and VQ_CLIENT_PATH name the
programs (ctest sets them); without them the build folder's are used."""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

SIM = os.environ.get("VQ_SIM_PATH", str(ROOT / "build" / "default" / "controller_sim"))
CLIENT = os.environ.get("VQ_CLIENT_PATH", str(ROOT / "build" / "default" / "vq_tamsil_external"))
LIMIT = 20.0  # seconds: the bound of every wait in these tests


@pytest.fixture(autouse=True, scope="session")
def own_home() -> Iterator[None]:
    """Every program the tests start (the client's history, a JVM's files)
    finds a home of its own, not the user's."""
    with tempfile.TemporaryDirectory(prefix="vq_test_home_") as home:
        saved = {key: os.environ.get(key) for key in ("HOME", "XDG_STATE_HOME")}
        os.environ["HOME"] = home
        os.environ["XDG_STATE_HOME"] = os.path.join(home, "state")
        yield
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


class Simulator:
    """A running controller_sim: its address and its log so far."""

    def __init__(self, process: subprocess.Popen, host: str, port: int, log: Path) -> None:
        self.process = process
        self.host = host
        self.port = port
        self.log_path = log

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")


def free_port(host: str) -> int:
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator[Callable[..., Simulator]]:
    """start_sim(scenario=None, *options) starts the simulator; all are
    stopped at the end of the test."""
    started: List[subprocess.Popen] = []

    def start(scenario: Optional[str] = None, *options: str) -> Simulator:
        host = "127.0.0.1"
        args = list(options)
        if scenario is not None:
            path = tmp_path / ("scenario%d.scn" % len(started))
            path.write_text(scenario)
            args += ["--scenario", str(path)]
        for attempt in range(20):
            port = free_port(host)
            log = tmp_path / ("sim%d-%d.log" % (len(started), attempt))
            with open(log, "w") as out:
                process = subprocess.Popen([SIM, "--listen", host, "--port", str(port)] + args,
                                           stderr=out)
            deadline = time.monotonic() + LIMIT
            while time.monotonic() < deadline and process.poll() is None:
                if "listening on" in log.read_text():
                    started.append(process)
                    return Simulator(process, host, port, log)
                time.sleep(0.02)
            process.kill()
            process.wait(LIMIT)
            if "cannot listen" not in log.read_text():
                raise RuntimeError("controller_sim did not start: " + log.read_text())
        raise RuntimeError("no free port for controller_sim")

    yield start
    for process in started:
        process.terminate()
        process.wait(LIMIT)
