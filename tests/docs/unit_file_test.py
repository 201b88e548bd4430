#!/usr/bin/env python3
"""The unit for a night that the Debian package ships is the one the manual
shows, line for line, and every key of it is one systemd knows for its
section. Usage: unit_file_test.py MANUAL UNIT"""
import re
import sys

KNOWN = {
    "Unit": {"Description", "After", "Wants"},
    "Service": {"Type", "NotifyAccess", "DynamicUser", "StateDirectory", "WorkingDirectory",
                "ExecStart", "StandardOutput", "WatchdogSec", "Restart", "RestartSec",
                "SuccessExitStatus", "RestartPreventExitStatus", "TimeoutStopSec"},
    "Install": {"WantedBy"},
}


def manual_unit(manual):
    text = open(manual, encoding="utf-8").read()
    at = text.index("A unit for a night")
    block = text[text.index(".nf\n", at) + 4:text.index(".fi\n", at)]
    return block.replace("\\-", "-").replace("\\e", "\\")


def main():
    manual, unit = sys.argv[1], sys.argv[2]
    shipped = open(unit, encoding="utf-8").read()
    shipped = shipped[shipped.index("[Unit]"):]  # the manual leaves out its opening comment
    shown = manual_unit(manual)
    if shown != shipped:
        print("the manual's unit and %s differ:\n%s\n---\n%s" % (unit, shown, shipped))
        return 1
    section, joined = None, shipped.replace("\\\n", " ")
    for line in joined.split("\n"):
        if not line or line.startswith("#"):
            continue
        heading = re.fullmatch(r"\[(\w+)\]", line)
        if heading:
            section = heading.group(1)
            continue
        key = line.split("=", 1)[0]
        if section not in KNOWN or key not in KNOWN[section]:
            print("unknown key %s in [%s]" % (key, section))
            return 1
    for needed in ("Type=notify", "WatchdogSec=", "Restart=on-failure", "SuccessExitStatus="):
        if needed not in shipped:
            print("the unit lacks %s" % needed)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
