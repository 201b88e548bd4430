"""A connection to the instrument controller that keeps its session open and
returns each command's replies as values."""

from __future__ import annotations

import logging
import socket
import time
from collections import deque
from dataclasses import dataclass, field
from types import TracebackType
from typing import (Any, Callable, Deque, Dict, Iterator, List, Optional, Sequence, Type,
                    Union)

from . import replies
from .frames import (MAX_FRAME, MAX_LINE, SERVER_PORT, Frame, FrameReader, StreamEnded,
                     encode)
from .images import Image, ImageAssembler, check_pixel

logger = logging.getLogger("vq_external")
logger.addHandler(logging.NullHandler())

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

    def _take(self, exchange: Exchange, frame: Frame) -> Optional[str]:
        """One frame of a wait: set aside, or added to the exchange. The
        reply rule when it ends the wait (ENDS or ENDS_RUN), else None."""
        if frame.type in self._aside:
            self.unsolicited.append(frame)
            return None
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


class Controller(SessionRules):
    """A session with the controller at host:port.

    timeout (seconds, None for none) bounds each wait for a frame: it starts
    again with every frame that arrives, as the client's -t does. A frame
    whose length field is above max_frame bytes ends the connection
    (ConnectionLost) before its body is read. Use it as a context manager:
    leaving it ends the session as q does.

    reconnect (True, or a number of attempts) makes the next call after a
    lost connection connect again and open a new session, waiting 0.5 s,
    doubling to 8 s, between attempts. The exchange the loss hit still raises
    ConnectionLost: a command is never sent again by itself. reconnects counts
    the connections made again; on_reconnect(controller) is called after each,
    for a script to restore its own settings.

    stop_on_error=True makes every command() after the controller's first E
    (the answer to a command, or one that arrived unasked) raise
    CommandError without sending anything, as the client's --stop-on-error
    sends no later line; q still ends the session.

    Not thread-safe: one thread drives one Controller."""

    def __init__(self, host: str, port: int = SERVER_PORT, timeout: Optional[float] = None,
                 session: str = "my_session", comment: str = "my comment",
                 max_frame: int = MAX_FRAME, reconnect: Union[bool, int] = False,
                 on_reconnect: Optional[Callable[["Controller"], None]] = None,
                 stop_on_error: bool = False) -> None:
        super().__init__(host, port, timeout, session, comment, max_frame, reconnect,
                         on_reconnect, stop_on_error)
        self._connect()

    def _connect(self) -> None:
        """Connects and opens the session."""
        session, comment = self._opening
        try:
            self._sock = socket.create_connection(self._address, timeout=self.timeout)
        except OSError as error:
            raise ConnectFailed("cannot connect to %s:%d: %s" % (self._address + (error,))) \
                from error
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._reader = FrameReader(self._sock, self._max_frame)
        self._open = True
        self.connection += 1
        opening = Exchange("o " + session, time.monotonic())
        try:
            self._sock.sendall(encode("o", ('%s "%s"' % (session, comment)).encode("utf-8")))
            self._wait(opening)
        except BaseException:  # no session: the connection goes with it
            self._close_socket()
            raise
        if opening.reply is not None and opening.reply.type == "E":
            self._close_socket()
            raise CommandError(opening.reply.text, opening)
        self.session = opening.reply.text if opening.reply is not None else ""

    # ---- Commands -----------------------------------------------------------

    def command(self, line: str) -> Exchange:
        """Sends one command line and returns its exchange. Returns at once
        for e, q and Q. Raises CommandError for an E reply (also for an E that
        arrived since the last call: then the line is not sent), NoReply
        (after which the connection is closed, so that the late reply is never
        a later call's: with reconnect the next call makes it again),
        ConnectionLost, SessionEnded, and ValueError for a line the client
        would not send."""
        frame = frame_for_line(line)
        self._check_usable()
        self._take_unsolicited()
        if line[0] == "q":
            self.close()
            return Exchange(line, time.monotonic())
        self._refuse_before_sending()
        exchange = Exchange(line, time.monotonic())
        self._send(frame)
        if line[0] in replies.NO_WAIT:
            return exchange
        try:
            self._wait(exchange)
        except NoReply:
            self._close_socket()  # its late reply would be taken for a later call's
            raise
        self._check_reply(exchange)
        return exchange

    def query(self, line: str, expect: Union[str, Sequence[str], None] = None) -> str:
        """The text of the reply that ends the wait for line. With expect (a
        type letter, or several), a reply of another type that ends the wait
        (other than E, which raises CommandError) raises UnexpectedReply: the
        protocol carries no correlation, so a late answer to an earlier command
        is not taken for this one's. With expect, image frames (h, R, r) not
        expected, the rest of a time-lapse a stream left, go to unsolicited
        instead of ending the wait."""
        self._set_aside_for(expect)
        try:
            exchange = self.command(line)
        finally:
            self._aside = ""
        unexpected = self._unexpected(line, exchange, expect)
        if unexpected is not None:
            raise unexpected
        return exchange.reply.text if exchange.reply is not None else ""

    def image(self, pixel: str = "u8", args: str = "") -> Image:
        """Asks for an image (i, with args as the command's argument text) and
        returns it as an Image (header text, rows, times, its samples as a
        numpy array of pixel: u8, u16le or u16be). An error that cuts it
        carries it, marked partial, in its images."""
        return self.images(1, pixel=pixel, args=args)[0]

    def images(self, n: int, pixel: str = "u8", args: str = "") -> List[Image]:
        """Takes n images, one i each, as a list of Image. An error raised on
        the way carries in its images every image taken before it, and the
        one it cut, marked partial."""
        check_pixel(pixel)
        taken: List[Image] = []
        for _ in range(n):
            assembler = ImageAssembler(pixel, self.connection)
            try:
                exchange = self.command("i " + args if args else "i")
            except ControllerError as error:
                error.images = taken + _cut_by(error, assembler)
                raise
            taken.append(_image_of(exchange, assembler))
        return taken

    def stream(self, line: str = "i", count: Optional[int] = None,
               timeout: Optional[float] = None, pixel: str = "u8",
               on_frame: Optional[Callable[[Frame], None]] = None,
               resend: bool = False, allow_short: bool = False) -> "ImageStream":
        """Sends line once and yields each image as its end (r) arrives, the
        controller's own time-lapse or not, until count images, timeout
        seconds without a frame (the controller's time-out by default), or
        stop(). count counts whole images only (ended by their r): a partial
        one is yielded but not counted. Frames of other types go to
        on_frame, or to the stream's others. With reconnect, the stream goes
        on after a loss (the cut image yielded, marked partial) without
        sending line again, unless resend. A stream that its timeout ends
        before count images, or after a loss, raises StreamShort, unless
        allow_short; ended_by then says "timeout" and losses how many
        connections were lost."""
        return ImageStream(self, line, count, self.timeout if timeout is None else timeout,
                           pixel, on_frame, resend, allow_short)

    def frames(self) -> Iterator[Frame]:
        """Every frame as it arrives, until the connection ends, beginning
        with those kept in unsolicited; each wait is bounded by the time-out
        (NoReply)."""
        self._check_usable()
        while self.unsolicited:
            yield self.unsolicited.pop(0)
        while True:
            try:
                yield self._read()
            except ConnectionLost:
                self._open = False
                return

    # ---- The end ------------------------------------------------------------

    def close(self, grace: Optional[float] = None) -> None:
        """Ends the session as q does: sends q, then waits for the
        controller's next frame or its close, bounded by the time-out (or by
        grace seconds, where given). A connection already lost is just
        closed."""
        self._closed = True
        if not self._open:
            return
        try:
            self._send(encode("q"))
            self._read(grace=grace)
        except (ControllerError, OSError):
            pass
        finally:
            self._close_socket()

    def __enter__(self) -> "Controller":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]], value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        # After an error (a time-out, most likely) the controller is not
        # waited for a whole time-out again.
        self.close(grace=CLOSE_GRACE if kind is not None else None)

    # ---- Inside -------------------------------------------------------------

    def _check_usable(self) -> None:
        if self._ended:
            raise SessionEnded("the controller ended the session")
        if not self._open and self._reconnecting and not self._closed:
            self._reconnect()
        if not self._open:
            raise ConnectionLost("the connection is closed")

    def _reconnect(self) -> None:
        """Connects again after a loss, with a doubling wait between attempts;
        ConnectionLost once every attempt failed."""
        attempt = 0
        while self._attempts is None or attempt < self._attempts:
            attempt += 1
            time.sleep(reconnect_delay(attempt))
            try:
                self._connect()
            except (ConnectFailed, ConnectionLost, NoReply) as error:
                logger.debug("reconnect attempt %d failed: %s", attempt, error)
                continue
            self.reconnects += 1
            if self.on_reconnect is not None:
                self.on_reconnect(self)
            return
        raise ConnectionLost("no connection to %s:%d after %d attempts"
                             % (self._address + (attempt,)))

    def _close_socket(self) -> None:
        self._open = False
        self._sock.close()

    def _send(self, data: bytes) -> None:
        logger.debug("sends %r %d bytes", chr(data[4]), len(data) - 5)
        try:
            self._sock.settimeout(self.timeout)
            self._sock.sendall(data)
        except OSError as error:
            self._close_socket()
            raise ConnectionLost("the command could not be sent: %s" % error) from error

    def _read(self, frames: Sequence[Frame] = (), grace: Optional[float] = None,
              wait_forever: bool = False) -> Frame:
        limit = None if wait_forever else grace if grace is not None else self.timeout
        deadline = None if limit is None else time.monotonic() + limit
        try:
            frame = self._reader.read(deadline)
            logger.debug("received %r %d bytes%s", frame.type, len(frame.payload),
                         " (cut)" if frame.cut else "")
            return frame
        except socket.timeout as error:
            raise NoReply("no frame from the controller within %s s" % self.timeout) from error
        except StreamEnded as ended:
            self._close_socket()
            kept = list(frames) + ([ended.frame] if ended.frame is not None else [])
            raise ConnectionLost(str(ended), kept) from ended

    def _wait(self, exchange: Exchange) -> None:
        """Reads frames into the exchange until one ends the wait."""
        while True:
            rule = self._take(exchange, self._read(exchange.frames))
            if rule == replies.ENDS_RUN:
                self._end_run(exchange.frames[-1], exchange.frames)
            if rule is not None:
                return


    def _take_unsolicited(self) -> None:
        """Frames that arrived while no wait was open: an E among them is
        raised by the next command, the others are kept in unsolicited."""
        while True:
            try:
                self._sock.setblocking(False)
                try:
                    peek = self._sock.recv(1, socket.MSG_PEEK)
                except BlockingIOError:
                    peek = None
            finally:
                self._sock.setblocking(True)
            if peek is None and not self._reader.has_buffered():
                return
            if peek == b"" and not self._reader.has_buffered():
                self._close_socket()
                raise ConnectionLost("the controller closed the connection")
            frame = self._read()
            if replies.effect(frame.type) == replies.ENDS_RUN:
                self._end_run(frame, [frame])
                self._check_usable()
            self._between_commands(frame)


def _image_of(exchange: Exchange, assembler: ImageAssembler) -> Image:
    """The image an exchange of i brought: its last whole one, else the one
    it began (partial), else an empty one."""
    done = [img for f in exchange.frames for img in assembler.feed(f) if not img.partial]
    cut = assembler.cut()
    if done:
        return done[-1]
    return cut if cut is not None else Image("", [], exchange.sent, pixel=assembler.pixel)


def _cut_by(error: ControllerError, assembler: ImageAssembler) -> List[Image]:
    """The image a loss cut: the frames of its exchange so far (a cut row
    kept as far as it came), marked partial; none when no image was open."""
    exchange = getattr(error, "exchange", None)
    for frame in getattr(error, "frames", exchange.frames if exchange else []):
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


class ImageStream(StreamRules):
    """The images of one command as they arrive (Controller.stream); see
    StreamRules for others, ended_by and taken."""

    def __init__(self, controller: Controller, line: str, count: Optional[int],
                 timeout: Optional[float], pixel: str,
                 on_frame: Optional[Callable[[Frame], None]], resend: bool,
                 allow_short: bool = False) -> None:
        super().__init__(line, count, timeout, pixel, on_frame, resend, allow_short)
        self._ctl = controller

    def __iter__(self) -> Iterator[Image]:
        ctl = self._ctl
        ctl._check_usable()
        ctl._take_unsolicited()
        ctl._send(self._frame)
        assembler = ImageAssembler(self._pixel, ctl.connection)
        while not self._over():
            try:
                frame = ctl._read(**self._read_limits())
            except NoReply as quiet:
                self._silence(quiet, assembler)
                return
            except ConnectionLost as lost:
                yield from self._cut_or_raise(lost, assembler,
                                              ctl._reconnecting and not ctl._closed)
                ctl._reconnect()
                assembler.connection = ctl.connection
                if self._resend:
                    ctl._send(self._frame)
                continue
            yield from self._take(frame, assembler, ctl._end_run)
