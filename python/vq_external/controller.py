"""A connection to the instrument controller that keeps its session open and
returns each command's replies as values."""

from __future__ import annotations

import logging
import socket
import time
from types import TracebackType
from typing import Callable, Iterator, List, Optional, Sequence, Union

from . import replies
from .frames import (MAX_FRAME, MAX_LINE, SERVER_PORT, Frame, FrameReader,  # noqa: F401
                     StreamEnded, encode)
from .images import Image, ImageAssembler, check_pixel
# The shared rules and errors, importable from here as they always were.
from .rules import (CLOSE_GRACE, FIRST_BACKOFF, IMAGE_TYPES, LAST_BACKOFF,  # noqa: F401
                    CommandError, ConnectFailed, ConnectionLost, ControllerError, Exchange,
                    ImageTake, NoReply, SessionEnded, SessionRules, StreamRules, StreamShort,
                    UnexpectedReply, end_run_error, frame_for_line, reconnect_delay,
                    reconnect_waits)

logger = logging.getLogger("vq_external")
logger.addHandler(logging.NullHandler())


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
        return self._command(line)

    def _command(self, line: str, images: Optional[ImageTake] = None) -> Exchange:
        """command(); with images, an image's frames go there as they come
        (its rows straight from the bytes received) instead of the exchange."""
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
            self._wait(exchange, images)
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
        one it cut, marked partial. The rows go straight into their image:
        the frames an error carries (frames, exchange) hold no row frame."""
        check_pixel(pixel)
        taken: List[Image] = []
        for _ in range(n):
            images = ImageTake(pixel, self.connection)
            try:
                exchange = self._command("i " + args if args else "i", images)
            except ControllerError as error:
                error.images = taken + images.cut_by(error)
                raise
            taken.append(images.image(exchange.sent))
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
        for attempt, wait in reconnect_waits(self._attempts):
            time.sleep(wait)
            try:
                self._connect()
            except (ConnectFailed, ConnectionLost, NoReply) as error:
                logger.debug("reconnect attempt %d failed: %s", attempt, error)
                continue
            self._reconnected()
            return
        raise self._reconnect_failed(attempt)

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
              wait_forever: bool = False, rows: Optional[ImageAssembler] = None) -> Frame:
        """The next frame, each within the time-out; with rows, the row frames
        before it go there (see FrameReader.read)."""
        limit = None if wait_forever else grace if grace is not None else self.timeout
        deadline = None if limit is None else time.monotonic() + limit
        try:
            frame = self._reader.read(deadline, rows, limit)
            logger.debug("received %r %d bytes%s", frame.type, len(frame.payload),
                         " (cut)" if frame.cut else "")
            return frame
        except socket.timeout as error:
            raise NoReply("no frame from the controller within %s s" % self.timeout) from error
        except StreamEnded as ended:
            self._close_socket()
            kept = list(frames) + ([ended.frame] if ended.frame is not None else [])
            raise ConnectionLost(str(ended), kept) from ended

    def _wait(self, exchange: Exchange, images: Optional[ImageTake] = None) -> None:
        """Reads frames into the exchange (an image's into images, where
        given) until one ends the wait."""
        while True:
            rows = images.rows() if images is not None else None
            rule = self._take(exchange, self._read(exchange.frames, rows=rows), images)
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
                frame = ctl._read(**self._read_limits(),
                                  rows=assembler if assembler.in_progress else None)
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
