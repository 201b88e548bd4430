#!/usr/bin/env python3
"""The reply tables of the Python package and of the Wireshark dissector are
the client's: the same types, the same effect on the wait, the same names.
Arguments: the table dump program, the source folder."""
import re
import subprocess
import sys
from pathlib import Path

dump, source = sys.argv[1], Path(sys.argv[2])
table = {}
for line in subprocess.run([dump], capture_output=True, text=True, check=True).stdout.splitlines():
    code, wait, other, name = line.split("\t")
    table[chr(int(code))] = (wait, other, name)

sys.path.insert(0, str(source / "python"))
from vq_external import replies  # noqa: E402

effect = {("ends", "none"): replies.ENDS, ("restarts", "none"): replies.RESTARTS,
          ("unchanged", "none"): replies.KEEPS}
wanted = {t: replies.ENDS_RUN if other == "ends_run" else effect[(wait, other)]
          for t, (wait, other, _) in table.items()}
assert replies.REPLY_RULES == wanted, (replies.REPLY_RULES, wanted)

lua = (source / "tools" / "wireshark" / "vq_frames.lua").read_text()
block = re.search(r"local reply_names = \{(.*?)\n\}", lua, re.S).group(1)
names = {}
for key, name in re.findall(r'(\w+|\["[^"]*"\])\s*=\s*"([^"]*)"', block):
    if key.startswith("["):
        escaped = key[2:-2]
        key = chr(int(escaped[1:])) if escaped.startswith("\\") else escaped
    names[key] = name
assert names == {t: name for t, (_, _, name) in table.items()}, (names, table)
print("the Python and Lua reply tables are the client's")
