#!/usr/bin/env python3
"""Runs the README's shell examples that can run here, each marked by the
line "<!-- example -->" (or "<!-- example: simulator -->", which first starts
controller_sim for it) before its indented block. Each runs in a folder of
its own, with the build's programs first on PATH, the checkout's tools/
beside it and its Python package importable, on loopback addresses of its own (127.0.0.1 and 127.0.0.2 in the
text become two free ones), and must end with status 0 within its bound.
Arguments: the README, the checkout, the folder of vq_tamsil_external and
controller_sim."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

LIMIT = 60  # seconds for one example


def examples(readme):
    """(line number, needs a simulator, the block's text) of each marked block."""
    lines = open(readme, encoding="utf-8").read().split("\n")
    found = []
    for number, line in enumerate(lines):
        mark = re.fullmatch(r"<!-- example(: simulator)? -->", line)
        if not mark:
            continue
        at = number + 1
        while at < len(lines) and not lines[at].strip():
            at += 1
        block = []
        while at < len(lines) and (lines[at].startswith("    ") or not lines[at].strip()):
            block.append(lines[at][4:])
            at += 1
        found.append((number + 1, bool(mark.group(1)), "\n".join(block).strip() + "\n"))
    return found


def free_addresses():
    """Two loopback addresses whose port 8086 is free, from one derived from
    the process id, so that runs side by side rarely meet."""
    chosen = []
    for step in range(200):
        address = "127.0.%d.%d" % (40 + (os.getpid() + step) // 250 % 50,
                                   2 + (os.getpid() + step) % 250)
        with socket.socket() as probe:
            try:
                probe.bind((address, 8086))
            except OSError:
                continue
        chosen.append(address)
        if len(chosen) == 2:
            return chosen
    raise RuntimeError("no free loopback address")


def wait_listening(address):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex((address, 8086)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("the simulator did not listen on " + address)


def run(number, simulator, text, root, programs):
    first, second = free_addresses()
    text = text.replace("127.0.0.1", first).replace("127.0.0.2", second)
    # A simulator the text starts listens on the first address unless it says.
    text = re.sub(r"\bcontroller_sim (?!.*--listen)", "controller_sim --listen %s " % first, text)
    with tempfile.TemporaryDirectory() as work:
        os.symlink(os.path.join(root, "tools"), os.path.join(work, "tools"))
        # The system's python3 first: its tifffile and numpy come from Debian.
        env = dict(os.environ, PATH=os.pathsep.join([programs, "/usr/bin", os.environ["PATH"]]),
                   HOME=work, XDG_STATE_HOME=os.path.join(work, "state"),
                   PYTHONPATH=os.path.join(root, "python"), VQ_SIM_PATH=os.path.join(
                       programs, "controller_sim"))
        sim = None
        if simulator:
            sim = subprocess.Popen([os.path.join(programs, "controller_sim"), "--listen", first],
                                   stderr=subprocess.DEVNULL, cwd=work, env=env)
            wait_listening(first)
        log = open(os.path.join(work, ".example.log"), "w+b")
        # A simulator the example starts in the background keeps the output
        # open: the shell's end, not the output's, ends the example.
        shell = subprocess.Popen(["bash", "-c", text], cwd=work, env=env, start_new_session=True,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            status = shell.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            status = -1
        log.seek(0)
        out = log.read() + (b"(no end within %d s)" % LIMIT if status == -1 else b"")
        log.close()
        for process in (shell,):
            try:
                os.killpg(process.pid, signal.SIGKILL)  # what the example left running
            except ProcessLookupError:
                pass
        if sim:
            sim.send_signal(signal.SIGINT)
            sim.wait(timeout=10)
        shell.wait()
    ok = status == 0 and b"command not found" not in out and b"usage:" not in out
    print("%s README line %d (status %d)" % ("ok  " if ok else "FAIL", number, status))
    if not ok:
        print(text + out.decode(errors="replace"))
    return ok


def main():
    readme, root, programs = (os.path.abspath(arg) for arg in sys.argv[1:4])
    found = examples(readme)
    assert found, "no example marked in " + readme
    failed = [number for number, simulator, text in found
              if not run(number, simulator, text, root, programs)]
    print("%d examples, %d failed" % (len(found), len(failed)))
    return 1 if failed else 0


sys.exit(main())
