"""The reply rule as data: what each reply type does to the wait for the
reply to a command, as the console client vq_tamsil_external has it."""

from __future__ import annotations

from typing import Dict

ENDS = "ends"  # the exchange is over
KEEPS = "keeps"  # the wait goes on
RESTARTS = "restarts"  # a busy report: the wait goes on, its time-out starts again
ENDS_RUN = "ends_run"  # the controller ended the session or the connection failed

# Reply types the rule names; every other type ends the wait.
REPLY_RULES: Dict[str, str] = {
    "y": ENDS,  # session opened
    "s": ENDS,  # state
    "E": ENDS,  # error
    "g": ENDS,  # sensor intensities
    "i": ENDS,  # image
    "r": ENDS,  # last line of an image
    "I": RESTARTS,  # busy
    "S": KEEPS,
    "f": KEEPS,
    "l": KEEPS,
    "x": KEEPS,
    "m": KEEPS,
    "n": KEEPS,
    "p": KEEPS,
    "t": KEEPS,
    "h": KEEPS,  # image header
    "R": KEEPS,  # image row
    "Q": ENDS_RUN,  # the controller ends the session
    "\x00": ENDS_RUN,
    "\xff": ENDS_RUN,  # data elements unreadable
}

# Commands after which the console does not wait for a reply.
NO_WAIT = frozenset("eqQ")


def effect(type_char: str) -> str:
    """What a reply of this type does to the wait."""
    return REPLY_RULES.get(type_char, ENDS)
