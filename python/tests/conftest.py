"""Fixtures: the project's controller_sim started on a free loopback port,
with a scenario written by the test. VQ_SIM_PATH and VQ_CLIENT_PATH name the
programs (ctest sets them); without them the build folder's are used."""

from __future__ import annotations

import os
import socket
import sys
import tempfile
import threading
from pathlib import Path
from typing import Any, Callable, Iterator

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


os.environ.setdefault("VQ_SIM_PATH", SIM)
pytest_plugins = ["vq_external.testing"]


@pytest.fixture
def start_sim(controller_sim: Callable[..., Any]) -> Callable[..., Any]:
    """start_sim(scenario=None, *options): the package's fixture, under the
    name these tests have always used."""
    return controller_sim


class FakeController:
    """A controller on a loopback port that answers the session, then sends
    the given bytes and closes (or stays, with stay)."""

    def __init__(self, then: bytes, stay: bool = False) -> None:
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._then = then
        self._stay = stay
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        conn, _ = self._listener.accept()
        with conn:
            conn.settimeout(LIMIT)
            conn.recv(64)  # the open-session frame
            conn.sendall(b"\x00\x00\x00\x0bymy_session")
            conn.recv(64)  # the command
            conn.sendall(self._then)
            if self._stay:
                self._done.wait(LIMIT)

    def stop(self) -> None:
        self._done.set()
        self._thread.join(LIMIT)
        self._listener.close()
