"""vq_external: drive the instrument controller from Python.

A pure-Python client of the controller's frame protocol (TCP port 8086): one
connection, one session, each command's replies returned as values.

    from vq_external import Controller

    with Controller("127.0.0.1", timeout=5) as ctl:
        print(ctl.query("s"))
        picture = ctl.image()
"""

from .controller import (CommandError, ConnectFailed, ConnectionLost, Controller,
                         ControllerError, Exchange, ImageStream, NoReply, SessionEnded,
                         StreamShort, UnexpectedReply, frame_for_line, reconnect_delay)
from .follow import follow
from .frames import MAX_LINE, MAX_PAYLOAD, SERVER_PORT, Frame, FrameDecoder
from .images import Image, ImageAssembler, as_array
from .replies import REPLY_RULES
from .stacks import StackWriter, save_stack

__version__ = "1.0.0"

__all__ = [
    "CommandError", "ConnectFailed", "ConnectionLost", "Controller", "ControllerError", "Exchange",
    "Frame", "FrameDecoder", "Image", "ImageAssembler", "ImageStream", "MAX_LINE", "MAX_PAYLOAD",
    "NoReply", "REPLY_RULES", "SERVER_PORT", "SessionEnded", "StackWriter", "StreamShort",
    "UnexpectedReply",
    "as_array", "follow", "frame_for_line", "reconnect_delay", "save_stack",
]
