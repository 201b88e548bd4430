#!/usr/bin/env python3
"""Reads the client's --json output on standard input and prints one line per
record:
  ready N
  frame DIR TYPE_CODE LENGTH CUT PAYLOAD_HEX COMMAND[ ends| holds]   (COMMAND "null"
        for none; ends or holds: the frame ended or held the open wait)
  end HOW STATUS [SIGNAL]
  send_failed COMMAND
The first record, {"start":UTC,"version":V,"run":UUID}, is checked and not printed.
With --received only the frames received and the end are printed, as
"frame TYPE_CODE LENGTH CUT PAYLOAD_HEX" and "end HOW STATUS".
Fails on anything that is not strict UTF-8 JSON, one object per line, each
with exactly the documented members."""
import json
import re
import sys

FRAME_KEYS = {"time", "dir", "type", "type_code", "length", "command"}
FRAME_OPTIONAL = {"cut", "payload", "payload_hex", "ends_wait", "holds"}
END_KEYS = {"time", "end", "exit_status", "whole_images", "errors", "reconnects",
            "unanswered", "cut_images"}
END_OPTIONAL = {"signal", "expected_images"}


def reject(constant):
    raise ValueError("not JSON: " + constant)


def payload_bytes(obj):
    assert ("payload" in obj) != ("payload_hex" in obj), obj
    if "payload" in obj:
        return obj["payload"].encode("utf-8")
    return bytes.fromhex(obj["payload_hex"])


def is_count(value):
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0


def frame_line(obj, received_only):
    assert FRAME_KEYS <= obj.keys() <= FRAME_KEYS | FRAME_OPTIONAL, obj
    assert isinstance(obj["time"], float) and obj["time"] >= 0, obj
    assert obj["dir"] in ("<", ">"), obj
    assert ord(obj["type"]) == obj["type_code"], obj
    assert obj["command"] is None or (is_count(obj["command"]) and obj["command"] > 0), obj
    cut = obj.get("cut", False)
    assert cut in (False, True) and (not cut or obj["dir"] == "<"), obj
    payload = payload_bytes(obj)
    assert cut or len(payload) == obj["length"], obj
    effect = ""
    for key, word in (("ends_wait", " ends"), ("holds", " holds")):
        if key in obj:
            assert obj[key] is True and obj["dir"] == "<" and obj["command"] is not None, obj
            effect += word
    assert effect in ("", " ends", " holds"), obj
    if received_only:
        if obj["dir"] == ">":
            return None
        return f"frame {obj['type_code']} {obj['length']} {int(cut)} {payload.hex()}{effect}"
    command = "null" if obj["command"] is None else obj["command"]
    return (f"frame {obj['dir']} {obj['type_code']} {obj['length']} {int(cut)} "
            f"{payload.hex()} {command}{effect}")


def end_line(obj, received_only):
    assert END_KEYS <= obj.keys() <= END_KEYS | END_OPTIONAL, obj
    assert all(is_count(obj[key]) for key in END_KEYS - {"time", "end"}), obj
    assert isinstance(obj["time"], float) and obj["time"] >= 0, obj
    line = f"end {obj['end']} {obj['exit_status']}"
    if "signal" in obj and not received_only:
        line += f" {obj['signal']}"
    return line


def main():
    received_only = "--received" in sys.argv[1:]
    data = sys.stdin.buffer.read()
    assert data.endswith(b"\n"), "the output ends with a whole line"
    for number, raw in enumerate(data.split(b"\n")[:-1]):
        obj = json.loads(raw.decode("utf-8"), parse_constant=reject)
        assert isinstance(obj, dict)
        if "start" in obj:
            assert number == 0 and obj.keys() <= {"start", "version", "run", "wall"}, obj
            assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", obj["run"]), obj
            assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", obj["start"]), obj
            continue
        if "ready" in obj:
            assert obj.keys() == {"ready"} and is_count(obj["ready"]), obj
            line = None if received_only else f"ready {obj['ready']}"
        elif "send_failed" in obj:
            assert obj.keys() == {"time", "send_failed"}, obj
            line = None if received_only else f"send_failed {obj['send_failed']}"
        elif "end" in obj:
            line = end_line(obj, received_only)
        else:
            line = frame_line(obj, received_only)
        if line is not None:
            print(line)


main()
