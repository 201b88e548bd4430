#!/usr/bin/env python3
"""Runs the README's examples, then those of docs/reference.md, as a reader
pastes them: in order, in one bash shell, in one fresh folder (also its HOME), with the build's programs first
on PATH, the checkout's tools/ beside it, its Python package importable and
the build installed into a prefix of its own that pkg-config is told of.

An indented block after "<!-- example -->" runs as it is; after
"<!-- example: simulator -->" it runs against "the instrument", a simulator
this script keeps on 127.0.0.1 (as a reader keeps one in another terminal);
after "<!-- example: pytest -->" it is a test file, written out and run
under pytest; a fenced block after "<!-- example: c FILE -->" is written to
FILE for the examples after it. Every loopback address 127.0.0.N of the text
becomes a free one of its own (the same one everywhere).

Each example must end with status 0, print no usage line, no "command not
found" and no line of a simulator's log (those go to files), leave no job
running in the shell (a simulator it started, it stops), and print
"status N" where a comment after echo "status $?" says N. The shell must
reach the last example: an "exit" would close a reader's shell.
Arguments: the README, the checkout (with docs/reference.md), the build
folder (vq_tamsil_external and controller_sim)."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

LIMIT = 240  # seconds for all the examples together
MARK = re.compile(r"<!-- example(?:: (simulator|pytest|c) ?([\w.]*))? -->")
END = "VQ_README_SNIPPET_END"  # the delimiter of the snippets' here-documents


def examples(path):
    """(where, kind, file, text) of each marked block, in order."""
    lines = open(path, encoding="utf-8").read().split("\n")
    found = []
    for number, line in enumerate(lines):
        mark = MARK.fullmatch(line)
        if not mark:
            continue
        kind, name = mark.group(1) or "shell", mark.group(2)
        at = number + 1
        while at < len(lines) and not lines[at].strip():
            at += 1
        block = []
        if kind == "c":
            assert lines[at].startswith("```"), "%s:%d: no fenced block" % (path, number + 1)
            at += 1
            while not lines[at].startswith("```"):
                block.append(lines[at])
                at += 1
        else:
            while at < len(lines) and (lines[at].startswith("    ") or not lines[at].strip()):
                block.append(lines[at][4:])
                at += 1
        where = "%s line %d" % (os.path.basename(path), number + 1)
        found.append((where, kind, name, "\n".join(block).strip() + "\n"))
    return found


def free_address(ports, taken):
    """A loopback address, not in taken, whose ports are all free."""
    for step in range(400):
        address = "127.0.%d.%d" % (40 + (os.getpid() + step) // 250 % 50,
                                   2 + (os.getpid() + step) % 250)
        if address in taken:
            continue
        try:
            for port in ports:
                with socket.socket() as probe:
                    probe.bind((address, port))
        except OSError:
            continue
        return address
    raise RuntimeError("no free loopback address")


def wait_listening(address, deadline):
    while time.monotonic() < deadline:
        with socket.socket() as probe:
            if probe.connect_ex((address, 8086)) == 0:
                return
        time.sleep(0.05)
    raise RuntimeError("the simulator did not listen on " + address)


def script_of(found):
    """The one shell script: each example between markers that give its
    status and the jobs it left running."""
    parts = []
    for index, (_, kind, name, text) in enumerate(found):
        parts.append("echo '=== example %d'" % index)
        if kind == "c":
            parts.append("cat > %s <<'%s'\n%s%s\necho '=== status %d 0'" % (name, END, text, END, index))
        elif kind == "pytest":
            parts.append("cat > test_readme_%d.py <<'%s'\n%s%s" % (index, END, text, END))
            parts.append("python3 -m pytest -q -p no:cacheprovider test_readme_%d.py\n"
                         "echo \"=== status %d $?\"" % (index, index))
        else:
            parts.append("{\n%s}\necho \"=== status %d $?\"" % (text, index))
        parts.append("sleep 0.2; echo \"=== jobs %d $(jobs -pr | wc -l)\"" % index)
    return "\n".join(parts) + "\n"


def judge(found, out):
    """The failures, one line each, of every example by its output."""
    failures = []
    pieces = re.split(r"^=== example (\d+)\n", out, flags=re.M)
    seen = {int(pieces[i]): pieces[i + 1] for i in range(1, len(pieces) - 1, 2)}
    for index, (where, kind, _, text) in enumerate(found):
        piece = seen.get(index)
        if piece is None:
            failures.append("%s: never ran (the shell ended before it)" % where)
            continue
        status = re.search(r"^=== status %d (\d+)$" % index, piece, re.M)
        jobs = re.search(r"^=== jobs %d (\d+)$" % index, piece, re.M)
        if not status or status.group(1) != "0":
            failures.append("%s: status %s" % (where, status.group(1) if status else "none"))
        if jobs and jobs.group(1) != "0":
            failures.append("%s: left %s jobs running" % (where, jobs.group(1)))
        for bad in ("command not found", "usage:"):
            if bad in piece:
                failures.append("%s: printed %r" % (where, bad))
        if re.search(r"^controller_sim: \[", piece, re.M):
            failures.append("%s: a simulator's log reached the terminal" % where)
        for said in re.findall(r"echo \"status \$\?\"\s*# (\d+)", text):
            if "status %s\n" % said not in piece:
                failures.append("%s: no 'status %s'" % (where, said))
    return failures


def main():
    readme, root, build = (os.path.abspath(arg) for arg in sys.argv[1:4])
    found = examples(readme)
    assert found, "no example marked in " + readme
    found += examples(os.path.join(root, "docs", "reference.md"))
    text = script_of(found)
    ports = sorted({8086} | {int(p) for p in re.findall(r"(?:-p|--port) (\d+)", text)})
    mapping = {}
    for written in sorted(set(re.findall(r"\b127\.0\.0\.\d+\b", text))):
        mapping[written] = free_address(ports, set(mapping.values()))
    text = re.sub(r"\b127\.0\.0\.\d+\b", lambda m: mapping[m.group(0)], text)
    instrument = mapping.get("127.0.0.1", free_address(ports, set(mapping.values())))
    deadline = time.monotonic() + LIMIT
    with tempfile.TemporaryDirectory() as work:
        for shared in ("tools", "examples"):
            os.symlink(os.path.join(root, shared), os.path.join(work, shared))
        prefix = os.path.join(work, ".prefix")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix],
                       check=True, stdout=subprocess.DEVNULL)
        pc_dirs = [os.path.join(d, "pkgconfig") for d, subdirs, _ in os.walk(prefix)
                   if "pkgconfig" in subdirs]
        # The system's python3 first: its tifffile, numpy and pytest come from Debian.
        env = dict(os.environ, PATH=os.pathsep.join([build, "/usr/bin", os.environ["PATH"]]),
                   HOME=work, XDG_STATE_HOME=os.path.join(work, "state"),
                   PYTHONPATH=os.path.join(root, "python"),
                   VQ_SIM_PATH=os.path.join(build, "controller_sim"),
                   PKG_CONFIG_PATH=os.pathsep.join(pc_dirs))
        sim_log = open(os.path.join(work, ".instrument.log"), "w")
        sim = subprocess.Popen([os.path.join(build, "controller_sim"), "--listen", instrument],
                               stderr=sim_log, cwd=work, env=env)
        wait_listening(instrument, deadline)
        log = open(os.path.join(work, ".examples.log"), "w+b")
        shell = subprocess.Popen(["bash", "-c", text], cwd=work, env=env, start_new_session=True,
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        try:
            status = shell.wait(timeout=max(1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            status = None
        try:
            os.killpg(shell.pid, signal.SIGKILL)  # whatever the examples left running
        except ProcessLookupError:
            pass
        shell.wait()
        sim.send_signal(signal.SIGINT)
        sim.wait(timeout=10)
        log.seek(0)
        out = log.read().decode(errors="replace")
        log.close()
        sim_log.close()
    failures = judge(found, out)
    if status is None:
        failures.append("the examples did not end within %d s" % LIMIT)
    for where, kind, _, _ in found:
        bad = any(f.startswith(where + ":") for f in failures)
        print("%s %s (%s)" % ("FAIL" if bad else "ok  ", where, kind))
    if failures:
        print("\n".join(failures))
        print("--- the shell's output:\n" + out)
    print("%d examples, %d failures" % (len(found), len(failures)))
    return 1 if failures else 0


sys.exit(main())
