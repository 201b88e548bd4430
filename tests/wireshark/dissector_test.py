#!/usr/bin/env python3
"""The Wireshark dissector decoded by tshark, field by field.

Captures are made here: text2pcap captures from hex written below (frames
split across segments, several in one segment, every reply type, a 3069-byte
row, NUL and non-ASCII bytes, each illegal length, another port through
Decode As), and a live capture on the loopback interface of a network
namespace of its own (unshare -n) of a client session against controller_sim,
checked against the client's frame trace. Any Lua error text, or no output,
fails the test. Where it may (as root), the test runs in a mount namespace
of its own in which tshark's machine-wide Lua plugins folder is empty, so
that a dissector the package test installs there meanwhile is not loaded
twice.

usage: dissector_test.py LUA_SCRIPT CLIENT SIMULATOR
Exits 77 (skipped) when tshark or text2pcap is missing."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
FIELDS = ["tcp.srcport", "vq.type", "vq.length", "vq.name", "vq.payload",
          "_ws.col.Info", "_ws.expert.message", "vq.direction", "vq.payload_length",
          "vq.type_code"]
CLIENT_PORT, SERVER_PORT = 40000, 8086
LIMIT = 60  # seconds, for every program this test runs

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


def frame(type_byte, payload=b""):
    return (len(payload) + 1).to_bytes(4, "big") + bytes([type_byte]) + payload


def escaped(raw):
    """The documented escapes of the trace and of vq.payload."""
    out = []
    for b in raw:
        c = chr(b)
        if c == "\\":
            out.append("\\\\")
        elif c in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[c])
        elif 0x20 <= b <= 0x7e:
            out.append(c)
        else:
            out.append("\\x%02x" % b)
    return "".join(out)


def tshark_fields(lua, pcap, extra=()):
    """Runs tshark over pcap; returns one list of field values per packet."""
    cmd = ["tshark", "-r", pcap, "-X", "lua_script:" + lua, "-T", "fields",
           "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=|"]
    cmd += list(extra)
    for f in FIELDS:
        cmd += ["-e", f]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=LIMIT,
                         errors="replace")
    both = run.stdout + run.stderr
    told = [line for line in run.stdout.splitlines()
            if "Lua" in line or "lua" in line.replace("lua_script", "")]
    # The whole of tshark's error, and each line of its output that names Lua.
    check("Lua" not in both and "lua" not in both.replace("lua_script", ""),
          "no Lua error from tshark (exit status %d); its standard error:\n%s\n"
          "its output's lines that name Lua:\n%s"
          % (run.returncode, run.stderr, "\n".join(told)))
    check(run.returncode == 0, "tshark exit status 0, not %d" % run.returncode)
    rows = [line.split("\t") for line in run.stdout.splitlines()]
    check(len(rows) > 0, "tshark printed something for " + pcap)
    return rows


def text2pcap(packets, work, name, ports=(CLIENT_PORT, SERVER_PORT)):
    """packets: (from_client, bytes) pairs, one TCP segment each."""
    text = []
    for from_client, data in packets:
        text.append("I" if from_client else "O")
        for at in range(0, len(data), 16):
            chunk = " ".join("%02x" % b for b in data[at:at + 16])
            text.append("%06x %s" % (at, chunk))
    src = os.path.join(work, name + ".txt")
    pcap = os.path.join(work, name + ".pcap")
    with open(src, "w") as f:
        f.write("\n".join(text) + "\n")
    subprocess.run(["text2pcap", "-q", "-D", "-T", "%d,%d" % ports,
                    "-4", "127.0.0.1,127.0.0.2", src, pcap], check=True, timeout=LIMIT,
                   capture_output=True)
    return pcap


def write_pcap(packets, path, ports=(CLIENT_PORT, SERVER_PORT)):
    """packets: (from_client, bytes, fin) triples, one TCP segment each, with
    sequence numbers that follow on; a FIN (fin True) ends that side of the
    stream, a RST (fin "rst") the whole connection."""
    seq = {True: 1000, False: 5000}
    out = [struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)]
    for number, (from_client, data, fin) in enumerate(packets):
        src, dst = (ports[0], ports[1]) if from_client else (ports[1], ports[0])
        flags = 0x14 if fin == "rst" else 0x18 | (0x01 if fin else 0)  # RST; PSH, ACK, FIN
        tcp = struct.pack(">HHIIBBHHH", src, dst, seq[from_client], seq[not from_client],
                          5 << 4, flags, 65535, 0, 0)
        seq[from_client] += len(data) + (1 if fin is True else 0)
        total = 20 + len(tcp) + len(data)
        ip = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, total, number, 0x4000, 64, 6, 0,
                                   bytes([127, 0, 0, 1 if from_client else 2]),
                                   bytes([127, 0, 0, 2 if from_client else 1])))
        checksum = sum(struct.unpack(">10H", ip))
        checksum = (checksum & 0xFFFF) + (checksum >> 16)
        ip[10:12] = struct.pack(">H", ~checksum & 0xFFFF)
        ether = b"\x00" * 12 + b"\x08\x00"
        packet = ether + bytes(ip) + tcp + data
        out.append(struct.pack("<IIII", number, 0, len(packet), len(packet)) + packet)
    with open(path, "wb") as f:
        f.write(b"".join(out))
    return path


def expect_rows(name, rows, expected):
    """expected: per packet, a dict of field name -> exact value."""
    check(len(rows) == len(expected),
          "%s: %d packets decoded, %d expected" % (name, len(rows), len(expected)))
    for number, (row, want) in enumerate(zip(rows, expected), 1):
        got = dict(zip(FIELDS, row + [""] * (len(FIELDS) - len(row))))
        for field, value in want.items():
            check(got[field] == value, "%s packet %d %s: %r, expected %r"
                  % (name, number, field, got[field], value))


ROW = bytes((i * 7) & 0xFF for i in range(3069))
BINARY = b"a\x00b\xff\xe9\x80\\\n"


def session_cases(lua, work):
    # A row of 3069 bytes split over three segments, then three frames in one.
    row = frame(ord("R"), ROW)
    packets = [
        (True, frame(ord("o"), b'my_session "my comment"')),
        (False, frame(ord("y"), b"my_session")),
        (True, frame(ord("i"))),
        (False, frame(ord("h"), b"snap-shot 3069x1") + row[:1000]),
        (False, row[1000:2000]),
        (False, row[2000:]),
        (False, frame(ord("I"), b"busy") + frame(ord("I"), b"busy") + frame(ord("r"), b"1 rows")),
        (False, frame(ord("g"), BINARY)[:3]),  # a length field split itself
        (False, frame(ord("g"), BINARY)[3:]),
    ]
    rows = tshark_fields(lua, text2pcap(packets, work, "session"))
    expect_rows("session", rows, [
        {"vq.type": "o", "vq.type_code": "0x6f", "vq.length": "24",
         "vq.payload_length": "23", "vq.direction": "command", "vq.name": "open session",
         "vq.payload": 'my_session "my comment"',
         "_ws.col.Info": 'o open session: my_session "my comment"'},
        {"vq.type": "y", "vq.direction": "reply", "vq.name": "session opened",
         "vq.payload": "my_session", "_ws.col.Info": "y session opened: my_session"},
        {"vq.type": "i", "vq.length": "1", "vq.payload_length": "0", "vq.name": "image",
         "vq.payload": "", "_ws.col.Info": "i image"},
        {"vq.type": "h", "vq.payload": "snap-shot 3069x1"},
        {"vq.type": ""},
        {"vq.type": "R", "vq.length": "3070", "vq.payload_length": "3069",
         "vq.name": "image row", "vq.payload": escaped(ROW), "_ws.expert.message": "",
         "_ws.col.Info": "R image row: " + escaped(ROW[:32]) + "..."},
        {"vq.type": "I|I|r", "vq.length": "5|5|7", "vq.direction": "reply|reply|reply",
         "vq.name": "busy|busy|last image line",
         "_ws.col.Info": "I busy: busy, I busy: busy, r last image line: 1 rows"},
        {"vq.type": ""},
        {"vq.type": "g", "vq.length": str(len(BINARY) + 1),
         "vq.payload": escaped(BINARY)},
    ])
    # Filters on the text of the type and on the direction.
    pcap = text2pcap(packets, work, "session_filtered")
    state = tshark_fields(lua, pcap, ["-Y", 'vq.type == "I"'])
    check(len(state) == 1, "a filter on vq.type as text finds the one packet of I frames")
    commands = tshark_fields(lua, pcap, ["-Y", 'vq.direction == "command"'])
    check([r[1] for r in commands] == ["o", "i"],
          "a filter on the direction keeps the commands: %s" % [r[1] for r in commands])


REPLIES = [("y", "session opened"), ("s", "state"), ("E", "error"),
           ("g", "sensor intensities"), ("i", "image"), ("I", "busy"),
           ("S", "synchronized"), ("f", "reply f"), ("l", "sensor data"),
           ("x", "xy-table position"), ("m", "measurements"), ("n", "duty cycle"),
           ("p", "pump parameters"), ("t", "test program output"),
           ("h", "image header"), ("R", "image row"), ("r", "last image line"),
           ("Q", "end of session"), ("k", "unknown reply")]


def reply_cases(lua, work):
    packets = [(False, frame(ord(t), b"x")) for t, _ in REPLIES]
    packets += [(False, frame(0)), (False, frame(0xFF)), (True, frame(ord("k")))]
    rows = tshark_fields(lua, text2pcap(packets, work, "replies"))
    expected = [{"vq.type": t, "vq.type_code": "0x%02x" % ord(t), "vq.name": n,
                 "vq.payload": "x"} for t, n in REPLIES]
    expected += [{"vq.type": "\\x00", "vq.type_code": "0x00", "vq.name": "end (type 0)"},
                 {"vq.type": "\\xff", "vq.name": "end (data elements unreadable)",
                  "_ws.col.Info": "\\xff end (data elements unreadable)"},
                 {"vq.type": "k", "vq.direction": "command", "vq.name": "unknown command"}]
    expect_rows("replies", rows, expected)


def illegal_length_cases(lua, work):
    zero = "Length field 0x00000000 ends the reading: 3 bytes after it not decoded"
    top = "Length field 0x80000005 ends the reading: 7 bytes after it not decoded"
    large = "Length field 3071 is above 3070; the client reads the frame all the same"
    for name, packets, expected in [
        ("zero", [(False, frame(ord("s"), b"ok") + (0).to_bytes(4, "big") + b"abc"),
                  (False, frame(ord("s"), b"later")),
                  (True, frame(ord("s")))],
         [{"vq.type": "s", "vq.length": "3|0", "_ws.expert.message": zero,
           "_ws.col.Info": "s state: ok, illegal length"},
          {"vq.type": "", "vq.length": "",
           "_ws.col.Info": "not decoded: an illegal length field ended the reading"},
          {"vq.type": "s", "vq.name": "state"}]),
        ("top_bit", [(False, (0x80000005).to_bytes(4, "big") + b"sabcdef")],
         [{"vq.length": "2147483653", "_ws.expert.message": top}]),
        ("above_3070", [(False, frame(ord("R"), b"r" * 3070))],
         [{"vq.type": "R", "vq.length": "3071", "_ws.expert.message": large,
           "vq.payload": "r" * 3070}]),
    ]:
        expect_rows(name, tshark_fields(lua, text2pcap(packets, work, name)), expected)


TCP_NOTES = ("Connection finish (FIN)", "This frame initiates the connection closing",
             "Connection reset (RST)")


def cut_cases(lua, work):
    """A frame that the end of the connection cuts short, shown in the packet
    that ends it, decoded as far as it goes."""
    row = frame(ord("R"), b"r" * 100)
    for name, packets, expected in [
        ("cut_in_payload",
         [(True, frame(ord("i")), False),
          (False, frame(ord("h"), b"x") + row[:20], False),
          (False, row[20:40], False),
          (False, b"", True)],
         [{"vq.type": "i"}, {"vq.type": "h"}, {},
          {"vq.type": "R", "vq.length": "101",
           "_ws.expert.message": "frame cut by the end of the connection: 40 of 105 bytes",
           "_ws.col.Info": "VQ frame cut: 40 of 105 bytes"}]),
        ("cut_in_length_field",
         [(False, frame(ord("s"), b"ok") + b"\x00\x00", False), (False, b"", True)],
         [{"vq.type": "s"},
          {"_ws.expert.message":
           "frame cut by the end of the connection: 2 of the length field's 4 bytes"}]),
        ("cut_with_the_fin",
         [(False, row[:10], True)],
         [{"vq.type": "R", "vq.length": "101", "vq.payload": "rrrrr",
           "_ws.expert.message": "frame cut by the end of the connection: 10 of 105 bytes",
           "_ws.col.Info": "VQ frame cut: 10 of 105 bytes"}]),
        ("whole_then_fin",
         [(False, frame(ord("s"), b"ok"), True)],
         [{"vq.type": "s", "_ws.expert.message": ""}]),
        ("cut_by_a_reset",
         [(False, frame(ord("h"), b"x") + row[:20], False), (False, b"", "rst")],
         [{"vq.type": "h"},
          {"_ws.expert.message": "frame cut by the end of the connection: 20 of 105 bytes"}]),
        ("whole_frames_and_the_cut_in_one_packet",
         [(False, frame(ord("s"), b"ok") + frame(ord("I"), b"busy") + row[:10], True)],
         [{"vq.type": "s|I|R",
           "_ws.expert.message": "frame cut by the end of the connection: 10 of 105 bytes",
           "_ws.col.Info": "s state: ok, I busy: busy, VQ frame cut: 10 of 105 bytes"}]),
    ]:
        pcap = write_pcap(packets, os.path.join(work, name + ".pcap"))
        rows = tshark_fields(lua, pcap)
        expert = FIELDS.index("_ws.expert.message")
        for row in rows:  # TCP's own notes on the FIN are not ours
            if len(row) > expert:
                row[expert] = "|".join(m for m in row[expert].split("|") if m not in TCP_NOTES)
        expect_rows(name, rows, expected)


RANDOM_CAPTURES = 25  # seeded: the same captures in every run
RANDOM_SEED = 20261219
CUT_NOTE = "frame cut by the end of the connection"


def random_stream(rng):
    """Frames of the format (some with lengths above the legal one), and
    whether the stream ends inside one; with a 0 or top-bit length field the
    end is not modelled (None)."""
    stream, whole = b"", True
    for _ in range(rng.randint(1, 12)):
        kind = rng.random()
        if kind < 0.08:
            stream += rng.choice([b"\x00\x00\x00\x00", b"\x80\x00\x00\x07"])
            whole = None
            continue
        size = rng.choice([0, 1, 5, 40, 300, 3069, 3200]) if kind < 0.9 else rng.randint(0, 90)
        stream += frame(rng.randint(0, 255), bytes(rng.randint(0, 255) for _ in range(size)))
    cut = rng.random() < 0.5
    if cut:
        stream = stream[:rng.randint(1, len(stream) - 1)] if len(stream) > 1 else stream
    if whole is not None:
        at = 0
        while at + 4 <= len(stream):
            at += 4 + int.from_bytes(stream[at:at + 4], "big")
        whole = at == len(stream)
    return stream, whole


def random_cases(lua, work):
    """Random captures of the frame format, cut, merged and split across
    segments and ended by FIN or RST: no Lua error, and the cut frame's
    warning exactly when the end falls inside a frame."""
    rng = random.Random(RANDOM_SEED)
    for number in range(RANDOM_CAPTURES):
        stream, whole = random_stream(rng)
        packets, at = [(True, frame(ord("i")), False)], 0
        while at < len(stream):
            size = rng.choice([1, 3, 7, 100, 1460, 5000, len(stream)])
            packets.append((False, stream[at:at + size], False))
            at += size
        packets.append((False, b"", rng.choice([True, "rst"])))
        name = "random_%d" % number
        rows = tshark_fields(lua, write_pcap(packets, os.path.join(work, name + ".pcap")))
        expert = FIELDS.index("_ws.expert.message")
        warned = any(len(row) > expert and CUT_NOTE in row[expert] for row in rows)
        if whole is not None:
            check(warned == (not whole), "%s: the cut warning %s, but the stream %s"
                  % (name, "shown" if warned else "missing",
                     "is whole" if whole else "ends inside a frame"))


def decode_as_case(lua, work):
    packets = [(True, frame(ord("s"))), (False, frame(ord("s"), b"idle"))]
    pcap = text2pcap(packets, work, "port9000", ports=(40000, 9000))
    rows = tshark_fields(lua, pcap, ["-d", "tcp.port==9000,vq"])
    expect_rows("decode as", rows, [{"vq.name": "state", "vq.payload": ""},
                                    {"vq.name": "state", "vq.payload": "idle"}])


def trace_frames(path):
    """(from_client, type text, length, payload) of each whole frame in a trace."""
    frames = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 4)
            if len(parts) >= 4 and parts[1] in "<>" and parts[2] not in ("cut", "closed",
                                                                         "bad-length"):
                frames.append((parts[1] == ">", parts[2], int(parts[3]) + 1,
                               parts[4] if len(parts) > 4 else ""))
    return frames


def live_inner(lua, client, simulator, work):
    """Inside the namespace: capture a session on lo and compare with its trace."""
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=LIMIT)
    pcap = os.path.join(work, "live.pcapng")
    trace = os.path.join(work, "live.trace")
    dumpcap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "tcp port 8086",
                                "-w", pcap], stderr=subprocess.DEVNULL)
    sim = None
    try:
        deadline = time.time() + LIMIT
        while not os.path.exists(pcap) and time.time() < deadline:
            time.sleep(0.05)
        time.sleep(0.5)  # the capture filter is in place once the file exists
        sim_log = os.path.join(work, "sim.log")
        with open(sim_log, "w") as log:
            sim = subprocess.Popen([simulator, "--rows", "5", "--width", "200",
                                    "--busy", "1", "--busy-ms", "10"], stderr=log)
        deadline = time.time() + LIMIT
        while time.time() < deadline and sim.poll() is None:
            with open(sim_log) as log:
                if "listening" in log.read():
                    break
            time.sleep(0.05)
        run = subprocess.run([client, "--trace", trace, "-c", "s", "-c", "g 1 2",
                              "-c", "i", "-c", "z ctl 5", "127.0.0.1"],
                             capture_output=True, timeout=LIMIT)
        check(run.returncode == 0, "live client exit status %d" % run.returncode)
        time.sleep(0.5)  # the last packets reach the capture file
    finally:
        if sim:
            sim.send_signal(signal.SIGINT)
            sim.wait(timeout=LIMIT)
        dumpcap.send_signal(signal.SIGINT)
        dumpcap.wait(timeout=LIMIT)
    rows = tshark_fields(lua, pcap)
    captured = []
    for row in rows:
        got = dict(zip(FIELDS, row + [""] * (len(FIELDS) - len(row))))
        if not got["vq.type"]:
            continue
        from_client = got["tcp.srcport"] != str(SERVER_PORT)
        for t, n in zip(got["vq.type"].split("|"), got["vq.length"].split("|")):
            captured.append((from_client, t, int(n)))
    recorded = trace_frames(trace)
    for side in (True, False):
        want = [(s, t, n) for s, t, n, _ in recorded if s == side]
        have = [c for c in captured if c[0] == side]
        check(want == have, "live %s frames: captured %s, traced %s" % (
            "client" if side else "controller", have[:8], want[:8]))
    check(len(recorded) > 10, "the live session traced its frames")
    print("live capture: %d frames traced, %d decoded" % (len(recorded), len(captured)))
    # Payloads: the trace and vq.payload use the same escapes.
    payload_rows = [r for r in rows if len(r) > 4 and r[4] and "|" not in r[4]]
    check(any(r[4] == 'my_session "my comment"' for r in payload_rows),
          "the live capture shows the session frame's payload")


def live_case(lua, client, simulator, work):
    if shutil.which("dumpcap") is None or shutil.which("unshare") is None:
        print("live capture skipped: dumpcap or unshare missing")
        return
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, timeout=LIMIT)
    if probe.returncode != 0:
        print("live capture skipped: network namespaces are not allowed here")
        return
    run = subprocess.run(["unshare", "-n", sys.executable, __file__, "--live-inner",
                          lua, client, simulator, work], timeout=4 * LIMIT)
    check(run.returncode == 0, "the live capture inside the namespace passed")


HIDDEN = "--machine-wide-lua-hidden"


def machine_wide_lua_folder():
    """tshark's folder of machine-wide Lua plugins, or None."""
    run = subprocess.run(["tshark", "-G", "folders"], capture_output=True, text=True,
                         timeout=LIMIT)
    for line in run.stdout.splitlines():
        name, _, path = line.partition(":")
        if name.strip() == "Global Lua Plugins" and os.path.isdir(path.strip()):
            return path.strip()
    return None


def hide_machine_wide_lua(folder):
    """In this process's own mount namespace: an empty folder over the
    machine-wide Lua plugins, so that a dissector installed there by the
    package test (or by hand) is not loaded beside the one under test, which
    fails with "there cannot be two protocols". Its sub-folders, the C
    plugins, are bound back; a file installed there later stays unseen."""
    kept = tempfile.mkdtemp(prefix="vq_plugins_")
    try:
        subprocess.run(["mount", "--bind", folder, kept], check=True, timeout=LIMIT)
    except subprocess.SubprocessError:
        os.rmdir(kept)
        raise
    try:
        subs = [e for e in sorted(os.listdir(kept)) if os.path.isdir(os.path.join(kept, e))]
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=755", "vq_test", folder],
                       check=True, timeout=LIMIT)
        for sub in subs:
            os.mkdir(os.path.join(folder, sub))
            subprocess.run(["mount", "--bind", os.path.join(kept, sub),
                            os.path.join(folder, sub)], check=True, timeout=LIMIT)
    finally:
        subprocess.run(["umount", kept], check=True, timeout=LIMIT)
        os.rmdir(kept)  # never a tree removal: it held the real folder


def main():
    if sys.argv[1] == "--live-inner":
        live_inner(*sys.argv[2:6])
        return 1 if failures else 0
    hidden = sys.argv[1] == HIDDEN
    if hidden:
        hide_machine_wide_lua(sys.argv[2])
        del sys.argv[1:3]
    lua, client, simulator = sys.argv[1:4]
    if shutil.which("tshark") is None or shutil.which("text2pcap") is None:
        print("skipped: tshark or text2pcap is not installed")
        return SKIPPED
    folder = machine_wide_lua_folder()
    if folder is not None and not hidden and shutil.which("unshare"):
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True, timeout=LIMIT)
        if probe.returncode == 0:
            return subprocess.run(["unshare", "-m", "--propagation", "private",
                                   sys.executable, __file__, HIDDEN, folder, lua, client,
                                   simulator], timeout=8 * LIMIT).returncode
        print("machine-wide Lua plugins not hidden (no mount namespace here): a vq "
              "dissector installed in %s fails this test" % folder)
    with tempfile.TemporaryDirectory() as work:
        # tshark and the client keep their settings and history here, not in
        # the user's home.
        os.environ["HOME"] = os.path.join(work, "home")
        os.environ["XDG_STATE_HOME"] = os.path.join(work, "home", "state")
        os.makedirs(os.environ["HOME"])
        session_cases(lua, work)
        reply_cases(lua, work)
        illegal_length_cases(lua, work)
        decode_as_case(lua, work)
        cut_cases(lua, work)
        random_cases(lua, work)
        live_case(lua, client, simulator, work)
    print("%d failures" % len(failures))
    return 1 if failures else 0


sys.exit(main())
