#!/usr/bin/env python3
"""Debian's prometheus scrapes --metrics every second while the client runs a
lapse against the simulator: the query API answers the images counter with
20, promtool accepts a scrape, and the seconds-since-the-last-frame gauge
rises during an outage. Exits 77 (skipped) without prometheus or promtool.

Usage: prometheus_scrape_test.py CLIENT SIMULATOR"""

import json
import os
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

DEADLINE = 30.0  # seconds any wait of this test may take
SKIPPED = 77

SCENARIO = """\
when i
  timelapse 20 50
  image 16 8
  send s "lapse done"
when u
  outage 6000
"""


def free_address():
    """A loopback address and a port free on it."""
    for _ in range(50):
        host = "127.0.%d.%d" % (random.randint(1, 254), random.randint(1, 254))
        with socket.socket() as s:
            try:
                s.bind((host, 0))
            except OSError:
                continue
            return host, s.getsockname()[1]
    raise RuntimeError("no free loopback address")


def wait_for(what, check, limit=DEADLINE):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        value = check()
        if value is not None:
            return value
        time.sleep(0.2)
    raise AssertionError("not within %.0f s: %s" % (limit, what))


def fetch(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as answer:
            return answer.read().decode()
    except (urllib.error.URLError, OSError):
        return None


def query(prometheus, expression):
    """The value of a one-sample instant query, or None."""
    text = fetch("http://%s:%d/api/v1/query?query=%s" % (*prometheus, expression))
    if not text:
        return None
    result = json.loads(text)["data"]["result"]
    return float(result[0]["value"][1]) if result else None


def main():
    client, simulator = sys.argv[1], sys.argv[2]
    prometheus_bin, promtool = shutil.which("prometheus"), shutil.which("promtool")
    if not prometheus_bin or not promtool:
        print("skipped: Debian's prometheus package is not installed")
        return SKIPPED
    work = tempfile.mkdtemp(prefix="vq-prometheus-")
    children = []
    env = dict(os.environ, HOME=work)
    try:
        with open(os.path.join(work, "lapse.scn"), "w") as f:
            f.write(SCENARIO)
        sim_host, _ = free_address()
        sim = subprocess.Popen([simulator, "--listen", sim_host, "--scenario",
                                os.path.join(work, "lapse.scn")],
                               stderr=subprocess.DEVNULL, env=env)
        children.append(sim)
        metrics = free_address()
        prometheus = free_address()
        with open(os.path.join(work, "prometheus.yml"), "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: vq\n    static_configs:\n"
                    "      - targets: ['%s:%d']\n" % metrics)
        children.append(subprocess.Popen(
            [prometheus_bin, "--config.file=" + os.path.join(work, "prometheus.yml"),
             "--storage.tsdb.path=" + os.path.join(work, "data"),
             "--web.listen-address=%s:%d" % prometheus, "--log.level=warn"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=work, env=env))
        wait_for("the simulator listens",
                 lambda: True if socket.socket().connect_ex((sim_host, 8086)) == 0 else None)
        run = subprocess.Popen([client, "--reconnect", "--reconnect-delay", "0.2",
                                "--metrics", "%s:%d" % metrics, sim_host],
                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=env)
        children.append(run)
        run.stdin.write(b"i\n")
        run.stdin.flush()
        images = wait_for("the images counter reaches 20",
                          lambda: (lambda v: v if v == 20 else None)(
                              query(prometheus, "vq_images_total")))
        assert images == 20, images
        scrape = fetch("http://%s:%d/metrics" % metrics)
        check = subprocess.run([promtool, "check", "metrics"], input=scrape.encode(),
                               capture_output=True)
        assert check.returncode == 0, check.stdout + check.stderr
        # The outage: the controller closes and refuses; the gauge rises.
        run.stdin.write(b"u\n")
        run.stdin.flush()
        wait_for("the connection is down",
                 lambda: True if query(prometheus, "vq_connection_up") == 0 else None)
        first = wait_for("a gauge", lambda: query(prometheus, "vq_seconds_since_last_frame"))
        later = wait_for("the gauge rises", lambda: (lambda v: v if v is not None and
                                                    v >= first + 1 else None)(
            query(prometheus, "vq_seconds_since_last_frame")))
        assert later > first, (first, later)
        run.stdin.write(b"q\n")
        run.stdin.close()
        print("images %d, gauge %.1f then %.1f s" % (images, first, later))
        return 0
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(timeout=DEADLINE)
            except subprocess.TimeoutExpired:
                child.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
