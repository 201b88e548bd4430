"""Fixtures: the project's controller_sim started on a free loopback port,
with a scenario written by the test. VQ_SIM_PATH and VQ_CLIENT_PATH name the
programs (ctest sets them); without them the build folder's are used."""

from __future__ import annotations

import os
import sys
import tempfile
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
