#!/usr/bin/env python3
"""Reads the client's --json output on standard input and prints one line per
object: for a frame "frame TYPE_CODE LENGTH CUT PAYLOAD_HEX", for the end
"end HOW STATUS". Fails on anything that is not strict UTF-8 JSON, one object
per line, with the documented members."""
import json
import sys

FRAME_KEYS = {"time", "type", "type_code", "length"}


def reject(constant):
    raise ValueError("not JSON: " + constant)


def payload_bytes(obj):
    if "payload" in obj:
        assert "payload_hex" not in obj
        return obj["payload"].encode("utf-8")
    return bytes.fromhex(obj["payload_hex"])


def main():
    data = sys.stdin.buffer.read()
    assert data.endswith(b"\n"), "the output ends with a whole line"
    for raw in data.split(b"\n")[:-1]:
        obj = json.loads(raw.decode("utf-8"), parse_constant=reject)
        assert isinstance(obj, dict)
        assert isinstance(obj["time"], float) and obj["time"] >= 0
        if "end" in obj:
            print("end", obj["end"], obj["exit_status"])
            continue
        assert FRAME_KEYS <= obj.keys(), obj
        assert ord(obj["type"]) == obj["type_code"], obj
        cut = obj.get("cut", False)
        payload = payload_bytes(obj)
        assert cut or len(payload) == obj["length"], obj
        print("frame", obj["type_code"], obj["length"], int(cut), payload.hex())


main()
