#!/usr/bin/env python3
"""scripts/demo at a terminal of its own, started as an interactive shell
starts a job (a process group of its own, the terminal's foreground): Ctrl-C
typed there reaches the client alone, which ends the session as documented
(the simulator reads its q; status 130), and the simulator, out of the
terminal's process group, stops only once the client has ended. Arguments: the checkout, the
folder of vq_tamsil_external and controller_sim."""
import os
import pty
import select
import signal
import socket
import sys
import tempfile
import time

LIMIT = 30  # seconds for every wait


def free_address():
    """A loopback address whose port 8086 is free."""
    for step in range(200):
        address = "127.0.%d.%d" % (100 + (os.getpid() + step) // 250 % 50,
                                   2 + (os.getpid() + step) % 250)
        with socket.socket() as probe:
            try:
                probe.bind((address, 8086))
                return address
            except OSError:
                continue
    raise RuntimeError("no free loopback address")


def read_until(fd, seen, text):
    """Reads the terminal into seen until it holds text (or ends); True when it does."""
    deadline = time.monotonic() + LIMIT
    while text not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:  # the terminal's other end closed
            return text in seen
        if not chunk:
            return text in seen
        seen += chunk
    return text in seen


def run_as_job(program, env):
    """In the terminal's session leader: runs program as a shell runs a
    foreground job, and ends with its status (128 plus a signal's number)."""
    go_read, go_write = os.pipe()
    job = os.fork()
    if job == 0:
        os.setpgid(0, 0)
        os.close(go_write)
        os.read(go_read, 1)  # once it is the terminal's foreground
        os.execve(program, [program], env)
    os.setpgid(job, job)
    os.tcsetpgrp(0, job)
    os.write(go_write, b"g")
    _, raw = os.waitpid(job, 0)
    # The terminal back, as a shell takes it, so that this leader's end hangs
    # up nothing of the job (the demo's watcher may still be about).
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    os.tcsetpgrp(0, os.getpgrp())
    os._exit(os.WEXITSTATUS(raw) if os.WIFEXITED(raw) else 128 + os.WTERMSIG(raw))


def listens(address):
    with socket.socket() as probe:
        return probe.connect_ex((address, 8086)) == 0


def main():
    root, programs = (os.path.abspath(arg) for arg in sys.argv[1:3])
    address = free_address()
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "sim.log")
        env = dict(os.environ, VQ_DEMO_BIN=programs, VQ_DEMO_ADDRESS=address,
                   VQ_DEMO_LOG=log, HOME=work, XDG_STATE_HOME=os.path.join(work, "state"),
                   TERM="xterm")
        pid, fd = pty.fork()
        if pid == 0:
            run_as_job(os.path.join(root, "scripts", "demo"), env)
        seen = bytearray()
        ok = read_until(fd, seen, b"Command : ")
        if ok:
            os.write(fd, b"\x03")  # Ctrl-C, typed at the terminal
        read_until(fd, seen, b"\x00never")  # to the end of the output
        deadline = time.monotonic() + LIMIT
        status = None
        while status is None and time.monotonic() < deadline:
            done, raw = os.waitpid(pid, os.WNOHANG)
            status = os.waitstatus_to_exitcode(raw) if done else None
            time.sleep(0.05 if status is None else 0)
        if status is None:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        deadline = time.monotonic() + LIMIT
        while listens(address) and time.monotonic() < deadline:
            time.sleep(0.05)
        still = listens(address)
        sim_log = open(log, errors="replace").read()
    failures = []
    if not ok:
        failures.append("no session and prompt at the terminal")
    if status != 130:
        failures.append("the client ended with %s, not 130" % status)
    if "receives type 'q'" not in sim_log:
        failures.append("the simulator never read the q")
    if b"not sent" in seen:
        failures.append("the q was not sent")
    if still:
        failures.append("the simulator still listens after the client ended")
    if failures:
        print("\n".join(failures))
        print("terminal:\n" + seen.decode(errors="replace"))
        print("simulator's log:\n" + sim_log[:3000])
        return 1
    print("Ctrl-C ended the session with status 130; the simulator read the q, then stopped")
    return 0


sys.exit(main())
