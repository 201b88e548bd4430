"""What the blocking and the asyncio controllers share, with no I/O: the
errors, an exchange, the session's and a stream's rules, the images an
exchange or a loss leaves, and the waits between reconnect attempts."""

from __future__ import annotations

from collections import deque
from dataclasses import dataclass, field
from typing import (Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, Tuple,
                    Union)

from . import replies
from .frames import MAX_LINE, Frame, encode
from .images import Image, ImageAssembler, check_pixel

IMAGE_TYPES = "hRr"  # the frames of an image: header, rows, end
FIRST_BACKOFF = 0.5  # seconds before the first reconnect attempt
CLOSE_GRACE = 0.25  # seconds close() waits for the answer to q after an error
LAST_BACKOFF = 8.0  # the wait doubles up to this


def reconnect_delay(attempt: int, first: float = FIRST_BACKOFF,
                    last: float = LAST_BACKOFF) -> float:
    """The wait in seconds before reconnect attempt number attempt (from 1):
    first, doubled for each attempt before it, at most last; the client's
    --reconnect-delay rule."""
    wait = first
    for _ in range(1, attempt):
        if wait >= last:
            break
        wait *= 2
    return min(wait, last)


def reconnect_waits(attempts: Optional[int]) -> Iterator[Tuple[int, float]]:
    """The reconnect loop of both controllers: (attempt number from 1, the
    wait in seconds before it) for each of attempts (None: without end)."""
    attempt = 0
    while attempts is None or attempt < attempts:
        attempt += 1
        yield attempt, reconnect_delay(attempt)


class ControllerError(Exception):
    """The base of this package's errors. Raised in the middle of a call that
    takes several images (images(), a stream), images holds every image
    completed before it, and the one it cut, marked partial, last."""

    def __init__(self, *args: Any) -> None:
        super().__init__(*args)
        self.images: List[Image] = []  # each error its own list


class CommandError(ControllerError):
    """The controller answered with an error frame (E). exchange holds the
    frames of the exchange it ended, when there was one."""

    def __init__(self, text: str, exchange: Optional["Exchange"] = None) -> None:
        super().__init__(text)
        self.text = text
        self.exchange = exchange


class UnexpectedReply(ControllerError):
    """A reply of a type that query(expect=...) did not expect ended the wait.
    frames holds the frames of the exchange so far."""

    def __init__(self, reason: str, frames: Sequence[Frame] = ()) -> None:
        super().__init__(reason)
        self.frames = list(frames)


class NoReply(ControllerError, TimeoutError):
    """No frame arrived within the time-out while a reply was awaited."""


class ConnectionLost(ControllerError, ConnectionError):
    """The connection ended or failed while the session was open, or the
    controller sent a frame that ends it. frames holds what arrived of the
    exchange in progress."""

    def __init__(self, reason: str, frames: Sequence[Frame] = ()) -> None:
        super().__init__(reason)
        self.frames = list(frames)


class StreamShort(NoReply):
    """A stream ended by its silence bound short of what was asked: before
    count whole images, or after a lost connection (stream(allow_short=True)
    ends such a stream quietly instead). taken counts the whole images the
    stream yielded, count is what was asked (None: no count), losses the
    connections lost on the way; images holds the image in progress that
    the silence cut, marked partial (the yielded ones are the caller's)."""

    def __init__(self, reason: str, taken: int, count: Optional[int], losses: int) -> None:
        super().__init__(reason)
        self.taken, self.count, self.losses = taken, count, losses


class ConnectFailed(ControllerError, ConnectionError):
    """The connection to the controller could not be made."""


class SessionEnded(ControllerError):
    """The controller ended the session (Q); no more commands can be sent."""


@dataclass
class Exchange:
    """The frames received for one command line, up to the one that ended
    the wait (busy frames included, each with its time of arrival)."""

    line: str
    sent: float  # time.monotonic() when the command went out
    frames: List[Frame] = field(default_factory=list)

    @property
    def reply(self) -> Optional[Frame]:
        """The frame that ended the wait, if any."""
        return self.frames[-1] if self.frames else None

    @property
    def busy(self) -> List[Frame]:
        """The busy frames (I) of the exchange."""
        return [f for f in self.frames if f.type == "I"]


def frame_for_line(line: str) -> bytes:
    """The frame a command line becomes: its first character is the type,
    the text from the third character on the payload (the second is never
    sent). Raises ValueError for an empty line, a newline or a NUL inside,
    the help letter or a line longer than one frame carries. (The client
    cuts a typed line at its first NUL; a script's line with a NUL is more
    likely a mistake, so it is refused here instead of cut.)"""
    if not line:
        raise ValueError("an empty command line sends nothing")
    if "\n" in line or "\r" in line:
        raise ValueError("one command line, without a newline")
    if "\0" in line:
        raise ValueError("a command line holds no NUL character")
    if line[0] in "hH":
        raise ValueError("h is the console's help; it sends nothing")
    raw = line.encode("utf-8")
    if len(raw) > MAX_LINE:
        raise ValueError("a command line of %d bytes is refused: at most %d fit in one frame"
                         % (len(raw), MAX_LINE))
    return encode(line[0], raw[2:] if len(raw) >= 3 else b"")


class SessionRules:
    """What the blocking and the asyncio controllers hold and decide alike,
    with no I/O: the session's settings and state, the stop after an error,
    an error that came between commands, the frames a wait keeps, sets aside
    or ends at, and a frame that ends the run."""

    def __init__(self, host: str, port: int, timeout: Optional[float], session: str,
                 comment: str, max_frame: int, reconnect: Union[bool, int],
                 on_reconnect: Optional[Callable[[Any], None]], stop_on_error: bool) -> None:
        self.timeout = timeout
        self._address = (host, port)
        self._opening = (session, comment)
        self._max_frame = max_frame
        self._attempts = None if reconnect is True else int(reconnect)
        self._reconnecting = reconnect is True or int(reconnect) > 0
        self.on_reconnect = on_reconnect
        self.reconnects = 0
        self.connection = 0  # the connection in use, from 1
        self.session = ""
        self._open = False
        self._ended = False
        self._closed = False  # by close(): never connected again
        self.stop_on_error = stop_on_error
        self._stopped_by: Optional[str] = None  # with stop_on_error: the first E's text
        self._late_error: Optional[Frame] = None
        self._aside = ""  # frame types a query with expect sets aside
        self.unsolicited: List[Frame] = []  # frames that arrived while no wait was open

    def _reconnected(self) -> None:
        """Counts a connection made again and tells on_reconnect."""
        self.reconnects += 1
        if self.on_reconnect is not None:
            self.on_reconnect(self)

    def _reconnect_failed(self, attempts: int) -> ConnectionLost:
        """What the loop raises once every attempt failed."""
        return ConnectionLost("no connection to %s:%d after %d attempts"
                              % (self._address + (attempts,)))

    def _refuse_before_sending(self) -> None:
        """CommandError when the line may not go: after an E with
        stop_on_error, or an E that came since the last call."""
        if self._stopped_by is not None:  # stop_on_error: nothing after an E
            raise CommandError("stopped after the controller's error: " + self._stopped_by)
        if self._late_error is not None:
            late, self._late_error = self._late_error, None
            if self.stop_on_error:
                self._stopped_by = late.text
            raise CommandError(late.text)

    def _check_reply(self, exchange: Exchange) -> None:
        """CommandError for an E that ended the exchange."""
        if exchange.reply is not None and exchange.reply.type == "E":
            if self.stop_on_error:
                self._stopped_by = exchange.reply.text
            raise CommandError(exchange.reply.text, exchange)

    def _take(self, exchange: Exchange, frame: Frame,
              images: Optional[ImageTake] = None) -> Optional[str]:
        """One frame of a wait: set aside, or added to the exchange (an
        image's frames fed to images, where given, which keeps the rows).
        The reply rule when it ends the wait (ENDS or ENDS_RUN), else None."""
        if frame.type in self._aside:
            self.unsolicited.append(frame)
            return None
        if images is None or images.keeps(frame):
            exchange.frames.append(frame)
        rule = replies.effect(frame.type)
        return rule if rule in (replies.ENDS, replies.ENDS_RUN) else None

    def _between_commands(self, frame: Frame) -> None:
        """A frame that arrived while no wait was open: an E is raised by the
        next command, the others are kept in unsolicited."""
        if frame.type == "E" and self._late_error is None:
            self._late_error = frame
        else:
            self.unsolicited.append(frame)

    def _end_run(self, frame: Frame, frames: Sequence[Frame]) -> None:
        """A frame that ends the run closes the connection: Q ends the
        session, the others raise ConnectionLost."""
        self._close_socket()
        error = end_run_error(frame, frames)
        self._ended = error is None
        if error is not None:
            raise error

    def _close_socket(self) -> None:
        raise NotImplementedError

    def _set_aside_for(self, expect: Union[str, Sequence[str], None]) -> None:
        self._aside = "".join(t for t in IMAGE_TYPES if expect is not None and t not in expect)

    @staticmethod
    def _unexpected(line: str, exchange: Exchange,
                    expect: Union[str, Sequence[str], None]) -> Optional[UnexpectedReply]:
        reply = exchange.reply
        if expect is not None and reply is not None and reply.type not in expect:
            return UnexpectedReply("%r answered %r, not one of %r"
                                   % (line, reply.type, "".join(expect)), exchange.frames)
        return None


def end_run_error(frame: Frame, frames: Sequence[Frame]) -> Optional[ConnectionLost]:
    """What a frame that ends the run raises: nothing for Q (the session
    ended), ConnectionLost for the others."""
    if frame.type == "Q":
        return None
    return ConnectionLost("the controller sent type 0x%02x, which ends the run"
                          % ord(frame.type), frames)


class ImageTake:
    """The images of one exchange of i as its frames arrive: the frames of
    an image go to an assembler (rows straight from the bytes received,
    through rows()), and only those of other types, its header and its end
    stay in the exchange."""

    def __init__(self, pixel: str, connection: int) -> None:
        self.assembler = ImageAssembler(pixel, connection)
        self.done: List[Image] = []

    def rows(self) -> Optional[ImageAssembler]:
        """Where row frames go without a Frame each: the assembler while an
        image is open, else None."""
        return self.assembler if self.assembler.in_progress else None

    def keeps(self, frame: Frame) -> bool:
        """Feeds an image's frame to the assembler; False for a row, which
        the exchange does not keep."""
        if frame.type in IMAGE_TYPES:
            self.done += self.assembler.feed(frame)
        return frame.type != "R"

    def image(self, sent: float) -> Image:
        """The exchange's last whole image, else the one it began (partial),
        else an empty one."""
        whole = [image for image in self.done if not image.partial]
        cut = self.assembler.cut()
        if whole:
            return whole[-1]
        return cut if cut is not None else Image("", [], sent, pixel=self.assembler.pixel)

    def cut_by(self, error: ControllerError) -> List[Image]:
        """The image an error cut: what came of it, with the row the loss cut
        as far as it came, marked partial; none when no image was open."""
        return _cut_by(error, self.assembler)


def _cut_by(error: ControllerError, assembler: ImageAssembler) -> List[Image]:
    """The image a loss cut, its frames already fed as they came: the frame
    the loss cut short (a row as far as it came) added, marked partial; none
    when no image was open."""
    for frame in getattr(error, "frames", []):
        if frame.cut:
            assembler.feed(frame)
    cut = assembler.cut()
    return [cut] if cut is not None else []


class StreamRules:
    """What a stream of images decides alike in both controllers, with no
    I/O: its settings, when it is over, what a frame becomes (images, an
    error, a frame handed on) and what a loss leaves. others holds the frames
    of other types that arrived meanwhile (when no on_frame was given);
    ended_by says why the stream ended: "count", "timeout" or "stop"; taken
    counts the whole images yielded, losses the connections lost."""

    def __init__(self, line: str, count: Optional[int], timeout: Optional[float],
                 pixel: str, on_frame: Optional[Callable[[Frame], None]],
                 resend: bool, allow_short: bool = False) -> None:
        check_pixel(pixel)
        self._frame = frame_for_line(line)
        self._count = count
        self._timeout = timeout
        self._pixel = pixel
        self._on_frame = on_frame
        self._resend = resend
        self._stopped = False
        self.others: Deque[Frame] = deque()
        self._allow_short = allow_short
        self.ended_by: Optional[str] = None
        self.taken = 0
        self.losses = 0

    def stop(self) -> None:
        """Ends the stream before its next image."""
        self._stopped = True

    def _over(self) -> bool:
        """True, with ended_by set, once the stream is to end."""
        if self.ended_by is None and self._stopped:
            self.ended_by = "stop"
        if self.ended_by is None and self._count is not None and self.taken >= self._count:
            self.ended_by = "count"
        return self.ended_by is not None

    def _read_limits(self) -> Dict[str, Any]:
        return {"grace": self._timeout, "wait_forever": self._timeout is None}

    def _take(self, frame: Frame, assembler: ImageAssembler,
              end_run: Callable[[Frame, Sequence[Frame]], None]) -> List[Image]:
        """The images a frame completes; an E raises CommandError, a frame
        that ends the run ends the stream, others are handed on."""
        if frame.type in IMAGE_TYPES:
            done = assembler.feed(frame)
            self.taken += sum(1 for image in done if not image.partial)
            return done
        if frame.type == "E":
            raise CommandError(frame.text)
        if replies.effect(frame.type) == replies.ENDS_RUN:
            end_run(frame, [frame])
            self.ended_by = "stop"
        elif self._on_frame is not None:
            self._on_frame(frame)
        else:
            self.others.append(frame)
        return []

    def _cut_or_raise(self, lost: ConnectionLost, assembler: ImageAssembler,
                      goes_on: bool) -> List[Image]:
        """After a loss: the image it cut, to yield when the stream goes on
        (reconnect); else the loss is raised carrying it."""
        cut = _cut_by(lost, assembler)
        if not goes_on:
            lost.images = cut
            raise lost
        self.losses += 1
        return cut

    def _silence(self, quiet: NoReply, assembler: ImageAssembler) -> None:
        """The timeout ended the stream: StreamShort is raised when it came
        before count whole images or after a loss, unless allow_short."""
        self.ended_by = "timeout"
        short = self._count is not None and self.taken < self._count
        if self._allow_short or not (short or self.losses):
            return
        asked = "" if self._count is None else " of %d" % self._count
        after = "" if not self.losses else ", after %d lost connection%s" % (
            self.losses, "s" if self.losses > 1 else "")
        error = StreamShort("the stream ended with %d%s whole images: no frame for %s s%s"
                            % (self.taken, asked, self._timeout, after),
                            self.taken, self._count, self.losses)
        cut = assembler.cut()
        error.images = [cut] if cut is not None else []
        raise error from quiet


