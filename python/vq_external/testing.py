"""For tests in labs: the project's controller simulator (controller_sim)
started on a free loopback port with a scenario and network faults, and a
pytest fixture that starts it and stops it after the test.

    pytest_plugins = ["vq_external.testing"]

    def test_state(controller_sim):
        sim = controller_sim('when s\\n  send s "idle"\\n', "--latency", "20")
        with Controller(sim.host, sim.port, timeout=5) as ctl:
            assert ctl.query("s", expect="s") == "idle"

The program is $VQ_SIM_PATH, else controller_sim on the PATH."""

from __future__ import annotations

import os
import shutil
import socket
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Any, Callable, Iterator, List, Optional

LIMIT = 20.0  # seconds: the longest the simulator may take to start or stop


def simulator_path() -> str:
    """The simulator to run: $VQ_SIM_PATH, else controller_sim on the PATH."""
    path = os.environ.get("VQ_SIM_PATH") or shutil.which("controller_sim")
    if not path:
        raise FileNotFoundError("controller_sim: set VQ_SIM_PATH or put it on the PATH")
    return path


class Simulator:
    """A running controller_sim: its address, its log so far, stop()."""

    def __init__(self, process: "subprocess.Popen[bytes]", host: str, port: int,
                 log: Path) -> None:
        self.process = process
        self.host = host
        self.port = port
        self.log_path = log

    def log(self) -> str:
        """What the simulator logged so far (every frame, each connection)."""
        return self.log_path.read_text(errors="replace")

    def stop(self) -> None:
        """Ends it (as Ctrl-C does) and waits for it, at most LIMIT seconds."""
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(LIMIT)


def _free_port(host: str) -> int:
    with socket.socket() as probe:
        probe.bind((host, 0))
        return probe.getsockname()[1]


def start_simulator(scenario: Optional[str] = None, *options: str, host: str = "127.0.0.1",
                    folder: Optional[str] = None) -> Simulator:
    """Starts controller_sim on a free port of host (a loopback address) with
    the scenario's text (None: the built-in answers) and further options
    (network faults: --latency, --close-after, ...). Its log and scenario go
    to folder (a new temporary one by default). Raises RuntimeError when it
    does not start."""
    where = Path(folder or tempfile.mkdtemp(prefix="vq_sim_"))
    args = list(options)
    if scenario is not None:
        path = where / "scenario.scn"
        path.write_text(scenario)
        args += ["--scenario", str(path)]
    for attempt in range(20):  # another program may take the port first
        port = _free_port(host)
        log = where / ("sim-%d-%d.log" % (port, attempt))
        with open(log, "w") as out:
            process = subprocess.Popen([simulator_path(), "--listen", host, "--port", str(port)]
                                       + args, stderr=out)
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline and process.poll() is None:
            if "listening on" in log.read_text():
                return Simulator(process, host, port, log)
            time.sleep(0.02)
        process.kill()
        process.wait(LIMIT)
        if "cannot listen" not in log.read_text():
            raise RuntimeError("controller_sim did not start: " + log.read_text())
    raise RuntimeError("no free port for controller_sim")


try:
    import pytest
except ImportError:  # the fixture needs pytest; start_simulator does not
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    @pytest.fixture
    def controller_sim(tmp_path: Path) -> Iterator[Callable[..., Simulator]]:
        """controller_sim(scenario=None, *options) starts a simulator for this
        test and yields it; every one started is stopped after the test."""
        started: List[Simulator] = []

        def start(scenario: Optional[str] = None, *options: str, **keywords: Any) -> Simulator:
            folder = tmp_path / ("sim%d" % len(started))
            folder.mkdir()
            sim = start_simulator(scenario, *options, folder=str(folder), **keywords)
            started.append(sim)
            return sim

        yield start
        for sim in started:
            sim.stop()
