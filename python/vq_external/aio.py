"""The controller for asyncio: the same session, rules, errors, time-outs,
expect= and reconnect as vq_external.Controller, built on asyncio streams
(standard library only) and sharing the frame decoder, the reply table and
the session rules with the blocking class.

    from vq_external import aio

    async with aio.Controller("127.0.0.1", timeout=5) as ctl:
        print(await ctl.query("s", expect="s"))
        async for image in ctl.stream("i", count=10):
            ...

One task drives a command at a time: concurrent calls wait for each other
(a lock), so that replies are never mis-paired. A task cancelled while it
waits for a reply closes the connection (its reply would otherwise be taken
for the next command's); with reconnect the next call connects again."""

from __future__ import annotations

import asyncio
import logging
import time
from collections import deque
from types import TracebackType
from typing import AsyncIterator, Callable, Deque, List, Optional, Sequence, Type, Union

from . import replies
from .rules import (CLOSE_GRACE, CommandError, ConnectFailed, ConnectionLost,
                    ControllerError, Exchange, ImageTake, NoReply, SessionEnded,
                    SessionRules, StreamRules, frame_for_line, reconnect_waits)
from .frames import MAX_FRAME, RECV_PIECE, SERVER_PORT, Frame, FrameDecoder, StreamEnded, encode
from .images import Image, ImageAssembler, Rows, check_pixel

logger = logging.getLogger("vq_external")

__all__ = ["Controller", "ImageStream"]


class _RowRun:
    """Row frames (R) one after the other as the receiving task took them,
    queued as one item instead of a Frame each, and when they came."""

    def __init__(self, rows: Rows, time: float) -> None:
        self.rows, self.time = rows, time

    def frames(self) -> List[Frame]:
        """The rows as the Frames they were."""
        return [Frame("R", row, self.time) for row in self.rows]


Queued = Union[Frame, _RowRun, ConnectionLost]


class Controller(SessionRules):
    """An asyncio session with the controller at host:port; the arguments
    are the blocking Controller's. Connects in connect() or async with."""

    def __init__(self, host: str, port: int = SERVER_PORT, timeout: Optional[float] = None,
                 session: str = "my_session", comment: str = "my comment",
                 max_frame: int = MAX_FRAME, reconnect: Union[bool, int] = False,
                 on_reconnect: Optional[Callable[["Controller"], None]] = None,
                 stop_on_error: bool = False) -> None:
        super().__init__(host, port, timeout, session, comment, max_frame, reconnect,
                         on_reconnect, stop_on_error)
        # Made in connect(), inside the loop that uses them (Python 3.9 binds
        # them to a loop as they are made).
        self._lock: Optional[asyncio.Lock] = None
        self._frames: "asyncio.Queue[Queued]"
        self._unpacked: Deque[Frame] = deque()  # the Frames of a run taken apart
        self._pump: Optional["asyncio.Task[None]"] = None
        self._writer: Optional[asyncio.StreamWriter] = None

    async def connect(self) -> "Controller":
        """Connects and opens the session."""
        session, comment = self._opening
        try:
            reader, self._writer = await asyncio.wait_for(
                asyncio.open_connection(*self._address), self.timeout)
        except (OSError, asyncio.TimeoutError) as error:
            raise ConnectFailed("cannot connect to %s:%d: %s" % (self._address + (error,))) \
                from error
        self._frames = asyncio.Queue()
        self._unpacked.clear()
        if self._lock is None:
            self._lock = asyncio.Lock()
        self._pump = asyncio.ensure_future(self._receive(reader, FrameDecoder(self._max_frame)))
        self._open = True
        self.connection += 1
        opening = Exchange("o " + session, time.monotonic())
        try:
            await self._send(encode("o", ('%s "%s"' % (session, comment)).encode("utf-8")))
            await self._wait(opening)
        except BaseException:
            self._close_socket()
            raise
        if opening.reply is not None and opening.reply.type == "E":
            self._close_socket()
            raise CommandError(opening.reply.text, opening)
        self.session = opening.reply.text if opening.reply is not None else ""
        return self

    async def __aenter__(self) -> "Controller":
        return await self.connect()

    async def __aexit__(self, kind: Optional[Type[BaseException]],
                        value: Optional[BaseException],
                        traceback: Optional[TracebackType]) -> None:
        await self.close(grace=CLOSE_GRACE if kind is not None else None)

    # ---- Commands -----------------------------------------------------------

    async def command(self, line: str) -> Exchange:
        """As Controller.command."""
        async with self._guard():
            return await self._command(line)

    async def query(self, line: str, expect: Union[str, Sequence[str], None] = None) -> str:
        """As Controller.query."""
        async with self._guard():
            self._set_aside_for(expect)
            try:
                exchange = await self._command(line)
            finally:
                self._aside = ""
        unexpected = self._unexpected(line, exchange, expect)
        if unexpected is not None:
            raise unexpected
        return exchange.reply.text if exchange.reply is not None else ""

    async def image(self, pixel: str = "u8", args: str = "") -> Image:
        """As Controller.image."""
        return (await self.images(1, pixel, args))[0]

    async def images(self, n: int, pixel: str = "u8", args: str = "") -> List[Image]:
        """As Controller.images: an error on the way carries every image taken
        before it and the cut one, marked partial."""
        check_pixel(pixel)
        taken: List[Image] = []
        for _ in range(n):
            images = ImageTake(pixel, self.connection)
            try:
                async with self._guard():
                    exchange = await self._command("i " + args if args else "i", images)
            except ControllerError as error:
                error.images = taken + images.cut_by(error)
                raise
            taken.append(images.image(exchange.sent))
        return taken

    def stream(self, line: str = "i", count: Optional[int] = None,
               timeout: Optional[float] = None, pixel: str = "u8",
               on_frame: Optional[Callable[[Frame], None]] = None,
               resend: bool = False, allow_short: bool = False) -> "ImageStream":
        """As Controller.stream, for async for: count counts whole images; a
        stream its timeout ends short (before count, or after a loss) raises
        StreamShort unless allow_short."""
        return ImageStream(self, line, count, self.timeout if timeout is None else timeout,
                           pixel, on_frame, resend, allow_short)

    async def frames(self) -> AsyncIterator[Frame]:
        """As Controller.frames: those kept in unsolicited first, then every
        frame as it arrives, until the connection ends."""
        await self._check_usable()
        while self.unsolicited:
            yield self.unsolicited.pop(0)
        while True:
            try:
                yield await self._read()
            except ConnectionLost:
                return

    async def close(self, grace: Optional[float] = None) -> None:
        """Ends the session as q does, as Controller.close."""
        self._closed = True
        if not self._open:
            return
        try:
            await self._send(encode("q"))
            await self._read(grace=grace)
        except (ControllerError, OSError):
            pass
        finally:
            self._close_socket()
            if self._pump is not None:
                await asyncio.gather(self._pump, return_exceptions=True)

    # ---- Inside -------------------------------------------------------------

    def _guard(self) -> asyncio.Lock:
        if self._lock is None:
            raise ConnectionLost("not connected: use connect() or async with")
        return self._lock

    async def _command(self, line: str, images: Optional[ImageTake] = None) -> Exchange:
        frame = frame_for_line(line)
        await self._check_usable()
        self._take_unsolicited()
        if line[0] == "q":
            await self.close()
            return Exchange(line, time.monotonic())
        self._refuse_before_sending()
        exchange = Exchange(line, time.monotonic())
        await self._send(frame)
        if line[0] in replies.NO_WAIT:
            return exchange
        try:
            await self._wait(exchange, images)
        except NoReply:
            self._close_socket()  # its late reply would be taken for a later call's
            raise
        self._check_reply(exchange)
        return exchange

    async def _receive(self, reader: asyncio.StreamReader, decoder: FrameDecoder) -> None:
        """Feeds the decoder with what arrives and queues each frame; the end
        of the stream is queued as the ConnectionLost it raises."""
        try:
            while True:
                run = Rows()
                if decoder.take_rows(run):
                    logger.debug("received %d rows", len(run))
                    self._frames.put_nowait(_RowRun(run, time.monotonic()))
                    await asyncio.sleep(0)  # the reader's turn: runs do not pile up
                    continue
                frame = decoder.next()
                if frame is not None:
                    logger.debug("received %r %d bytes", frame.type, len(frame.payload))
                    self._frames.put_nowait(frame)
                    continue
                try:
                    data = await reader.read(RECV_PIECE)
                except ConnectionError as error:
                    raise decoder.end("the connection failed: %s" % error) from error
                if not data:
                    raise decoder.end("the controller closed the connection")
                decoder.feed(data)
        except StreamEnded as ended:
            kept = [ended.frame] if ended.frame is not None else []
            self._frames.put_nowait(ConnectionLost(str(ended), kept))

    async def _check_usable(self) -> None:
        if self._ended:
            raise SessionEnded("the controller ended the session")
        if not self._open and self._reconnecting and not self._closed:
            await self._reconnect()
        if not self._open:
            raise ConnectionLost("the connection is closed")

    async def _reconnect(self) -> None:
        attempt = 0
        for attempt, wait in reconnect_waits(self._attempts):
            await asyncio.sleep(wait)
            try:
                await self.connect()
            except (ConnectFailed, ConnectionLost, NoReply) as error:
                logger.debug("reconnect attempt %d failed: %s", attempt, error)
                continue
            self._reconnected()
            return
        raise self._reconnect_failed(attempt)

    def _close_socket(self) -> None:
        self._open = False
        if self._writer is not None:
            self._writer.close()
        if self._pump is not None and not self._pump.done():
            self._pump.cancel()

    async def _send(self, data: bytes) -> None:
        assert self._writer is not None
        try:
            self._writer.write(data)
            await asyncio.wait_for(self._writer.drain(), self.timeout)
        except (OSError, asyncio.TimeoutError) as error:
            self._close_socket()
            raise ConnectionLost("the command could not be sent: %s" % error) from error

    async def _read(self, frames: Sequence[Frame] = (), grace: Optional[float] = None,
                    wait_forever: bool = False, rows: Optional[ImageAssembler] = None) -> Frame:
        """The next frame, each within the time-out; with rows (an open
        image's assembler), a run of rows goes there whole instead."""
        limit = None if wait_forever else grace if grace is not None else self.timeout
        while not self._unpacked:
            try:
                got = (self._frames.get_nowait() if not self._frames.empty()
                       else await asyncio.wait_for(self._frames.get(), limit))
            except asyncio.TimeoutError as error:
                raise NoReply("no frame from the controller within %s s"
                              % self.timeout) from error
            except asyncio.CancelledError:
                self._close_socket()  # its reply would be taken for the next command's
                raise
            if isinstance(got, ConnectionLost):
                self._close_socket()
                raise ConnectionLost(str(got), list(frames) + got.frames)
            if not isinstance(got, _RowRun):
                return got
            if rows is not None and rows.in_progress:
                rows.add_rows(got.rows)  # rows came: the wait starts again
            else:
                self._unpacked.extend(got.frames())
        return self._unpacked.popleft()

    async def _wait(self, exchange: Exchange, images: Optional[ImageTake] = None) -> None:
        while True:
            rows = images.rows() if images is not None else None
            rule = self._take(exchange, await self._read(exchange.frames, rows=rows), images)
            if rule == replies.ENDS_RUN:
                self._end_run(exchange.frames[-1], exchange.frames)
            if rule is not None:
                return

    def _take_unsolicited(self) -> None:
        while self._unpacked or not self._frames.empty():
            got = self._unpacked.popleft() if self._unpacked else self._frames.get_nowait()
            if isinstance(got, _RowRun):
                self._unpacked.extend(got.frames())
                continue
            if isinstance(got, ConnectionLost):
                self._close_socket()
                raise ConnectionLost("the controller closed the connection")
            if replies.effect(got.type) == replies.ENDS_RUN:
                self._end_run(got, [got])
            self._between_commands(got)


class ImageStream(StreamRules):
    """The images of one command as they arrive, for async for; as the
    blocking ImageStream (others, ended_by, taken, stop())."""

    def __init__(self, controller: Controller, line: str, count: Optional[int],
                 timeout: Optional[float], pixel: str,
                 on_frame: Optional[Callable[[Frame], None]], resend: bool,
                 allow_short: bool = False) -> None:
        super().__init__(line, count, timeout, pixel, on_frame, resend, allow_short)
        self._ctl = controller

    def __aiter__(self) -> AsyncIterator[Image]:
        return self._run()

    async def _run(self) -> AsyncIterator[Image]:
        ctl = self._ctl
        async with ctl._guard():
            await ctl._check_usable()
            ctl._take_unsolicited()
            await ctl._send(self._frame)
            assembler = ImageAssembler(self._pixel, ctl.connection)
            while not self._over():
                try:
                    frame = await ctl._read(**self._read_limits(),
                                            rows=assembler if assembler.in_progress else None)
                except NoReply as quiet:
                    self._silence(quiet, assembler)
                    return
                except ConnectionLost as lost:
                    for image in self._cut_or_raise(lost, assembler,
                                                    ctl._reconnecting and not ctl._closed):
                        yield image
                    await ctl._reconnect()
                    assembler.connection = ctl.connection
                    if self._resend:
                        await ctl._send(self._frame)
                    continue
                for image in self._take(frame, assembler, ctl._end_run):
                    yield image
