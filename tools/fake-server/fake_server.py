#!/usr/bin/python3
"""A fake server for the agent: wss on 127.0.0.1, path /api/agent/ws.

Importable from tests: FakeServer runs its asyncio loop on a background thread, records every
frame the agent sends and every connection (TCP accept, TLS, WebSocket upgrade, close), answers
the first frame of each connection with a script chosen by the test (a device list, a refusal,
any raw frame, silence, a clean close, a dropped TCP connection), and lets the test send any
frame, close cleanly, drop TCP or stop reading (a hung server) at any moment. Every wait takes a time-out and raises
AssertionError naming what it waited for.

Demo mode prints one readable line per frame until Ctrl+C:
    fake_server.py --demo --cert C --key K [--port P] [--port-file F] [--devices FILE.json]
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import dataclasses
import http
import json
import logging
import pathlib
import signal
import socket
import ssl
import struct
import sys
import threading
import time
from typing import Any, Callable, Iterator, Optional, Sequence, Union

import websockets
import websockets.exceptions
import websockets.legacy.server

AGENT_PATH = "/api/agent/ws"
# A device list of thousands of records must fit; the agent accepts at least 16 MiB.
MAX_FRAME_BYTES = 64 * 1024 * 1024
DEFAULT_TIMEOUT_S = 10.0

Message = Union[str, bytes, dict, list]


class _Missing:
    def __repr__(self) -> str:
        return "MISSING"


# Marks a member that is left out of a frame entirely (as opposed to being null).
MISSING: Any = _Missing()


def encode(message: Message) -> Union[str, bytes]:
    """str is sent as a raw text frame, bytes as a binary frame, anything else as JSON text."""
    if isinstance(message, (str, bytes)):
        return message
    return json.dumps(message)


def _drop_missing(obj: dict) -> dict:
    return {k: v for k, v in obj.items() if v is not MISSING}


# --- what the server does with the first frame of a connection -----------------------------

@dataclasses.dataclass(frozen=True)
class Step:
    kind: str  # "send", "close" or "drop"
    data: Union[str, bytes, None] = None
    code: int = 1000
    reason: str = ""
    reset: bool = False


class Reply:
    """Scripts for the answer to `auth`: lists of steps, combinable with +."""

    @staticmethod
    def device_list(devices: Sequence[Any] = (), branch_name: Any = MISSING,
                    settings: Any = MISSING, **extra: Any) -> list[Step]:
        return [Step("send", json.dumps(device_list_message(devices, branch_name, settings,
                                                           **extra)))]

    @staticmethod
    def refuse(message: Any = MISSING) -> list[Step]:
        """An "error" reply; message=MISSING leaves the member out, None sends null."""
        return [Step("send", json.dumps(_drop_missing({"type": "error", "message": message})))]

    @staticmethod
    def frame(message: Message) -> list[Step]:
        return [Step("send", encode(message))]

    @staticmethod
    def stall() -> list[Step]:
        """No reply at all; the connection stays open and frames are still recorded."""
        return []

    @staticmethod
    def close(code: int = 1000, reason: str = "") -> list[Step]:
        return [Step("close", code=code, reason=reason)]

    @staticmethod
    def drop(reset: bool = False) -> list[Step]:
        """Ends TCP without a close frame (and without TLS close_notify); reset=True sends RST."""
        return [Step("drop", reset=reset)]


def device_list_message(devices: Sequence[Any] = (), branch_name: Any = MISSING,
                        settings: Any = MISSING, **extra: Any) -> dict:
    return _drop_missing({"type": "device_list", "devices": list(devices),
                          "branchName": branch_name, "settings": settings, **extra})


# --- records --------------------------------------------------------------------------------

@dataclasses.dataclass
class Frame:
    index: int  # position among all frames the server received, from 0
    conn: int  # number of the connection it came in on, from 1
    t: float  # arrival, time.monotonic()
    data: Union[str, bytes]

    @property
    def binary(self) -> bool:
        return isinstance(self.data, bytes)

    @property
    def text(self) -> str:
        return self.data.decode("utf-8", "replace") if isinstance(self.data, bytes) else self.data

    @property
    def obj(self) -> Any:
        """The parsed JSON value, or None when the frame is not JSON."""
        try:
            return json.loads(self.data)
        except ValueError:
            return None

    @property
    def type(self) -> Optional[str]:
        obj = self.obj
        return obj.get("type") if isinstance(obj, dict) else None

    def __repr__(self) -> str:
        text = self.text
        if len(text) > 120:
            text = text[:117] + "..."
        return f"Frame(conn={self.conn}, t={self.t:.3f}, {text!r})"


@dataclasses.dataclass(frozen=True)
class WireFrame:
    """One WebSocket frame as it came off the wire, before messages are reassembled."""
    conn: int
    t: float  # arrival, time.monotonic()
    opcode: int  # 0 continuation, 1 text, 2 binary, 8 close, 9 ping, 10 pong
    fin: bool
    length: int  # payload bytes


OP_CONTINUATION, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class _NotifyingSSLObject(ssl.SSLObject):
    """Notes whether the peer's TLS close_notify arrived: a read that returns no bytes, or a
    shutdown that completes, means it did; a TCP end without it leaves the flag False."""

    close_notify_received = False

    def read(self, *args: Any, **kwargs: Any) -> Any:
        data = super().read(*args, **kwargs)
        if not data:
            self.close_notify_received = True
        return data

    def unwrap(self) -> Any:
        result = super().unwrap()
        self.close_notify_received = True
        return result


@dataclasses.dataclass
class Connection:
    number: int  # from 1, in order of TCP accept
    accepted_at: float  # TCP accept, time.monotonic()
    tls_at: Optional[float] = None  # TLS handshake complete (never set when it failed)
    peer: Optional[tuple] = None
    path: Optional[str] = None  # request path of the upgrade
    ws_open_at: Optional[float] = None  # WebSocket upgrade complete
    closed_at: Optional[float] = None  # TCP gone (only for connections whose TLS completed)
    close_code: Optional[int] = None  # 1006 when no close frame came
    close_reason: str = ""
    # The agent's TLS close_notify arrived before TCP ended (set when the connection ends).
    tls_close_notify: bool = False

    @property
    def open(self) -> bool:
        return self.ws_open_at is not None and self.closed_at is None


# --- the server -----------------------------------------------------------------------------

class _Protocol(websockets.legacy.server.WebSocketServerProtocol):
    """Records a connection from TCP accept onwards; asyncio builds it before TLS starts."""

    def __init__(self, fake: "FakeServer", *args: Any, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.fake = fake
        self.record = fake._new_connection()
        self.sslobj: Optional[ssl.SSLObject] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        # Kept now: the TLS transport forgets it once the connection is lost.
        self.sslobj = transport.get_extra_info("ssl_object")
        self.fake._update(self.record, tls_at=time.monotonic(),
                          peer=transport.get_extra_info("peername"))
        super().connection_made(transport)

    def connection_lost(self, exc: Optional[Exception]) -> None:
        super().connection_lost(exc)
        self.fake._update(self.record, closed_at=time.monotonic(),
                          close_code=getattr(self, "close_code", None) or 1006,
                          close_reason=getattr(self, "close_reason", "") or "",
                          tls_close_notify=bool(getattr(self.sslobj, "close_notify_received",
                                                        False)))

    async def read_frame(self, max_size: Optional[int]) -> Any:
        frame = await super().read_frame(max_size)
        self.fake._record_wire(WireFrame(self.record.number, time.monotonic(), int(frame.opcode),
                                         bool(frame.fin), len(frame.data)))
        return frame

    async def process_request(self, path: str, request_headers: Any) -> Any:
        self.fake._update(self.record, path=path)
        if path != self.fake.path:
            return http.HTTPStatus.NOT_FOUND, [], b"not found\n"
        return None


class FakeServer:
    """The scriptable wss server. Use as a context manager or call start()/stop()."""

    def __init__(self, cert: Union[str, pathlib.Path], key: Union[str, pathlib.Path], *,
                 port: int = 0, path: str = AGENT_PATH, max_size: int = MAX_FRAME_BYTES,
                 auth_reply: Optional[list[Step]] = None) -> None:
        self.cert, self.key = str(cert), str(key)
        self.host = "127.0.0.1"
        self.port = port
        self.path = path
        self.max_size = max_size
        # The answer to the first frame of every connection, unless queue_auth_replies gave one.
        self.auth_reply: list[Step] = Reply.device_list() if auth_reply is None else auth_reply
        self._queued: list[list[Step]] = []
        self._cond = threading.Condition()
        self._frames: list[Frame] = []
        self._wire: list[WireFrame] = []
        self._sent: list[Frame] = []
        self._connections: list[Connection] = []
        self._protocols: dict[int, _Protocol] = {}
        self._loop: Optional[asyncio.AbstractEventLoop] = None
        self._thread: Optional[threading.Thread] = None
        self._ws_server: Any = None
        # Server contexts for the next TLS handshakes, one each, before the usual one returns.
        self._next_tls: list[ssl.SSLContext] = []

    # lifecycle

    @property
    def url(self) -> str:
        return f"wss://{self.host}:{self.port}{self.path}"

    def start(self, timeout: float = DEFAULT_TIMEOUT_S) -> "FakeServer":
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            self._loop = loop
            asyncio.set_event_loop(loop)
            # TLS handshakes that the agent rightly aborts are expected here; keep them quiet.
            loop.set_exception_handler(lambda _loop, _context: None)
            try:
                loop.run_until_complete(self._open())
            except BaseException as exc:  # reported to start() below
                failure.append(exc)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name="fake-server", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise AssertionError(f"fake server did not start within {timeout} s")
        if failure:
            raise failure[0]
        return self

    async def _open(self) -> None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.cert, self.key)
        context.sslobject_class = _NotifyingSSLObject
        # Called for every ClientHello, with or without SNI, before the certificate is chosen.
        context.sni_callback = self._choose_tls
        self._ws_server = await websockets.serve(
            self._handler, self.host, self.port, ssl=context,
            create_protocol=lambda *a, **kw: _Protocol(self, *a, **kw),
            max_size=self.max_size, max_queue=None, ping_interval=None, close_timeout=2,
        )
        self.port = self._ws_server.sockets[0].getsockname()[1]

    def stop(self, timeout: float = DEFAULT_TIMEOUT_S) -> None:
        loop, thread = self._loop, self._thread
        if loop is None or thread is None or not thread.is_alive():
            return

        async def shut() -> None:
            for proto in list(self._protocols.values()):
                _abort(proto, reset=False)
            self._ws_server.close()
            await asyncio.wait_for(self._ws_server.wait_closed(), timeout)

        try:
            asyncio.run_coroutine_threadsafe(shut(), loop).result(timeout + 1)
        finally:
            loop.call_soon_threadsafe(loop.stop)
            thread.join(timeout)

    def __enter__(self) -> "FakeServer":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    # scripting

    def queue_auth_replies(self, *scripts: list[Step]) -> None:
        """Answers for the next connections, one script each, before auth_reply takes over."""
        with self._cond:
            self._queued.extend(scripts)

    def present_certificate(self, cert: Union[str, pathlib.Path], key: Union[str, pathlib.Path],
                            count: int = 1) -> None:
        """The next `count` TLS handshakes present this certificate instead of the usual one."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(str(cert), str(key))
        with self._cond:
            self._next_tls.extend([context] * count)

    def send(self, message: Message, *, conn: Optional[int] = None,
             timeout: float = DEFAULT_TIMEOUT_S) -> None:
        """Sends one frame on the given connection (default: the newest open one)."""
        proto = self._protocol(conn)
        data = encode(message)
        future = asyncio.run_coroutine_threadsafe(self._send(proto, data), self._running_loop())
        try:
            future.result(timeout)
        except websockets.exceptions.ConnectionClosed as exc:
            raise AssertionError(f"fake server: connection {proto.record.number} closed before "
                                 f"the frame could be sent ({exc})") from None

    def close(self, code: int = 1000, reason: str = "", *, conn: Optional[int] = None) -> None:
        """Starts a clean close (close frame); wait_for_close tells when TCP is gone."""
        proto = self._protocol(conn)
        asyncio.run_coroutine_threadsafe(proto.close(code, reason), self._running_loop())

    def drop(self, *, conn: Optional[int] = None, reset: bool = False) -> None:
        """Ends TCP without a close frame; reset=True makes it an RST."""
        proto = self._protocol(conn)
        self._running_loop().call_soon_threadsafe(_abort, proto, reset)

    def freeze(self, *, conn: Optional[int] = None) -> None:
        """Stops reading the connection, as a hung server would: pings go unanswered, TCP stays."""
        proto = self._protocol(conn)
        self._running_loop().call_soon_threadsafe(proto.transport.pause_reading)

    def thaw(self, *, conn: Optional[int] = None) -> None:
        """Reads a frozen connection again."""
        proto = self._protocol(conn)
        self._running_loop().call_soon_threadsafe(proto.transport.resume_reading)

    # records (snapshots)

    @property
    def frames(self) -> list[Frame]:
        with self._cond:
            return list(self._frames)

    @property
    def wire(self) -> list[WireFrame]:
        """Every frame the agent sent, control frames and continuations included, in order."""
        with self._cond:
            return list(self._wire)

    @property
    def sent(self) -> list[Frame]:
        """Frames the server sent, in order, with the time each was written."""
        with self._cond:
            return list(self._sent)

    @property
    def connections(self) -> list[Connection]:
        with self._cond:
            return [dataclasses.replace(c) for c in self._connections]

    def frames_matching(self, type: Optional[str] = None, *, conn: Optional[int] = None,
                        after: Optional[float] = None,
                        where: Optional[Callable[[Frame], bool]] = None) -> list[Frame]:
        with self._cond:
            return [f for f in self._frames
                    if (type is None or f.type == type) and (conn is None or f.conn == conn)
                    and (after is None or f.t > after) and (where is None or where(f))]

    # waits

    def wait_for_frames(self, type: Optional[str] = None, *, count: int = 1,
                        conn: Optional[int] = None, after: Optional[float] = None,
                        where: Optional[Callable[[Frame], bool]] = None,
                        timeout: float = DEFAULT_TIMEOUT_S) -> list[Frame]:
        what = (f"{count} frame(s)" + (f" of type {type!r}" if type else "")
                + (f" on connection {conn}" if conn is not None else "")
                + (" after the given time" if after is not None else "")
                + (" matching the condition" if where is not None else ""))

        def ready() -> Optional[list[Frame]]:
            found = self.frames_matching(type, conn=conn, after=after, where=where)
            return found[:count] if len(found) >= count else None

        return self._wait(what, ready, timeout)

    def wait_for_frame(self, type: Optional[str] = None, **kwargs: Any) -> Frame:
        return self.wait_for_frames(type, count=1, **kwargs)[0]

    def wait_for_connection(self, number: int = 1,
                            timeout: float = DEFAULT_TIMEOUT_S) -> Connection:
        """Connection `number` accepted at TCP level (before TLS)."""
        return self._wait(f"TCP connection #{number}", lambda: self._connection(number), timeout)

    def wait_for_handshake(self, number: int = 1,
                           timeout: float = DEFAULT_TIMEOUT_S) -> Connection:
        """Connection `number` upgraded to a WebSocket."""
        def ready() -> Optional[Connection]:
            c = self._connection(number)
            return c if c is not None and c.ws_open_at is not None else None
        return self._wait(f"WebSocket upgrade of connection #{number}", ready, timeout)

    def wait_for_close(self, number: int, timeout: float = DEFAULT_TIMEOUT_S) -> Connection:
        def ready() -> Optional[Connection]:
            c = self._connection(number)
            return c if c is not None and c.closed_at is not None else None
        return self._wait(f"end of connection #{number}", ready, timeout)

    def assert_no_connection(self, beyond: int, for_seconds: float) -> None:
        """Watches for for_seconds that no TCP connection beyond the first `beyond` arrives."""
        deadline = time.monotonic() + for_seconds
        with self._cond:
            while True:
                if len(self._connections) > beyond:
                    extra = self._connections[beyond]
                    raise AssertionError(
                        f"fake server: expected no connection beyond #{beyond} for "
                        f"{for_seconds} s, but #{extra.number} arrived")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return
                self._cond.wait(remaining)

    # internals

    def _choose_tls(self, sslobj: ssl.SSLObject, _name: Optional[str],
                    _context: ssl.SSLContext) -> None:
        with self._cond:
            if self._next_tls:
                sslobj.context = self._next_tls.pop(0)

    def _wait(self, what: str, ready: Callable[[], Any], timeout: float) -> Any:
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                result = ready()
                if result:
                    return result
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(f"fake server: timed out after {timeout} s waiting for "
                                         f"{what}; {self._summary()}")
                self._cond.wait(remaining)

    def _summary(self) -> str:
        last = self._frames[-3:]
        return (f"{len(self._connections)} connection(s), {len(self._frames)} frame(s) so far"
                + (f", last: {last}" if last else ""))

    def _connection(self, number: int) -> Optional[Connection]:
        with self._cond:
            if 1 <= number <= len(self._connections):
                return dataclasses.replace(self._connections[number - 1])
            return None

    def _record_wire(self, frame: WireFrame) -> None:
        with self._cond:
            self._wire.append(frame)
            self._cond.notify_all()

    def _new_connection(self) -> Connection:
        with self._cond:
            record = Connection(number=len(self._connections) + 1, accepted_at=time.monotonic())
            self._connections.append(record)
            self._cond.notify_all()
            return record

    def _update(self, record: Connection, **fields: Any) -> None:
        with self._cond:
            for name, value in fields.items():
                setattr(record, name, value)
            self._cond.notify_all()

    def _running_loop(self) -> asyncio.AbstractEventLoop:
        if self._loop is None or self._thread is None or not self._thread.is_alive():
            raise AssertionError("fake server is not running")
        return self._loop

    def _protocol(self, conn: Optional[int]) -> _Protocol:
        with self._cond:
            if conn is None:
                open_ones = [n for n, p in self._protocols.items() if p.record.open]
                if not open_ones:
                    raise AssertionError(f"fake server: no open connection; {self._summary()}")
                return self._protocols[max(open_ones)]
            if conn not in self._protocols:
                raise AssertionError(f"fake server: connection {conn} never opened a WebSocket")
            return self._protocols[conn]

    async def _send(self, proto: _Protocol, data: Union[str, bytes]) -> None:
        await proto.send(data)
        with self._cond:
            self._sent.append(Frame(len(self._sent), proto.record.number, time.monotonic(), data))
            self._cond.notify_all()

    async def _run(self, proto: _Protocol, script: list[Step]) -> None:
        for step in script:
            if step.kind == "send":
                assert step.data is not None
                await self._send(proto, step.data)
            elif step.kind == "close":
                await proto.close(step.code, step.reason)
            elif step.kind == "drop":
                _abort(proto, step.reset)
            else:
                raise ValueError(f"unknown step {step.kind!r}")

    async def _handler(self, ws: _Protocol) -> None:
        record = ws.record
        with self._cond:
            self._protocols[record.number] = ws
        self._update(record, ws_open_at=time.monotonic())
        await self.connection_opened(ws, record)
        answered = False
        try:
            async for message in ws:
                with self._cond:
                    frame = Frame(len(self._frames), record.number, time.monotonic(), message)
                    self._frames.append(frame)
                    self._cond.notify_all()
                if not answered:
                    answered = True
                    with self._cond:
                        script = self._queued.pop(0) if self._queued else self.auth_reply
                    await self._run(ws, script)
                await self.frame_received(ws, frame)
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            await ws.wait_closed()
            self.connection_ended(self._connection(record.number) or record)

    # hooks for subclasses (run on the server's loop)

    async def connection_opened(self, ws: _Protocol, record: Connection) -> None:
        pass

    async def frame_received(self, ws: _Protocol, frame: Frame) -> None:
        pass

    def connection_ended(self, record: Connection) -> None:
        pass


def _abort(proto: _Protocol, reset: bool) -> None:
    transport = getattr(proto, "transport", None)
    # asyncio's TLS transport raises on abort() once it is closed.
    if transport is None or transport.is_closing():
        return
    if reset:
        sock = transport.get_extra_info("socket")
        if sock is not None:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    transport.abort()


# --- plain TCP peers ------------------------------------------------------------------------

@dataclasses.dataclass
class TcpConnection:
    number: int
    accepted_at: float
    data: bytes = b""
    closed_at: Optional[float] = None


class TcpListener:
    """A plain TCP listener on 127.0.0.1 that records what arrives.

    mode "hold" keeps each connection open and records its bytes; "close" closes each at once
    (FIN), "reset" resets each at once (RST): a server that drops every connection.
    """

    def __init__(self, mode: str = "hold") -> None:
        if mode not in ("hold", "close", "reset"):
            raise ValueError(mode)
        self.mode = mode
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self._sock.settimeout(0.1)
        self.port = self._sock.getsockname()[1]
        self._cond = threading.Condition()
        self._connections: list[TcpConnection] = []
        self._stopping = threading.Event()
        self._threads: list[threading.Thread] = []
        self._accepter = threading.Thread(target=self._accept_loop, name="tcp-listener",
                                          daemon=True)

    def start(self) -> "TcpListener":
        self._accepter.start()
        return self

    def stop(self) -> None:
        self._stopping.set()
        self._accepter.join(5)
        for t in self._threads:
            t.join(5)
        self._sock.close()

    def __enter__(self) -> "TcpListener":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def connections(self) -> list[TcpConnection]:
        with self._cond:
            return [dataclasses.replace(c) for c in self._connections]

    def wait_for_connections(self, count: int,
                             timeout: float = DEFAULT_TIMEOUT_S) -> list[TcpConnection]:
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self._connections) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError(
                        f"TCP listener: timed out after {timeout} s waiting for {count} "
                        f"connection(s); {len(self._connections)} arrived")
                self._cond.wait(remaining)
            return [dataclasses.replace(c) for c in self._connections[:count]]

    def _accept_loop(self) -> None:
        while not self._stopping.is_set():
            try:
                conn, _ = self._sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with self._cond:
                record = TcpConnection(len(self._connections) + 1, time.monotonic())
                self._connections.append(record)
                self._cond.notify_all()
            if self.mode == "hold":
                t = threading.Thread(target=self._read_loop, args=(conn, record), daemon=True)
                self._threads.append(t)
                t.start()
                continue
            if self.mode == "reset":
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            with self._cond:
                record.closed_at = time.monotonic()
                self._cond.notify_all()

    def _read_loop(self, conn: socket.socket, record: TcpConnection) -> None:
        conn.settimeout(0.1)
        with conn:
            while not self._stopping.is_set():
                try:
                    chunk = conn.recv(65536)
                except socket.timeout:
                    continue
                except OSError:
                    break
                if not chunk:
                    break
                with self._cond:
                    record.data += chunk
                    self._cond.notify_all()
        with self._cond:
            record.closed_at = time.monotonic()
            self._cond.notify_all()


@contextlib.contextmanager
def refusing_port() -> Iterator[int]:
    """A loopback port that refuses connections: bound (so nobody else takes it), not listening."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.bind(("127.0.0.1", 0))
        yield sock.getsockname()[1]
    finally:
        sock.close()


# --- demo mode ------------------------------------------------------------------------------

def describe(frame: Frame, names: dict[Any, str]) -> str:
    """One readable line for a frame from the agent; never shows the token's value."""
    obj = frame.obj
    if not isinstance(obj, dict):
        text = frame.text
        return f"unreadable frame ({len(text)} characters): {text[:80]!r}"
    kind = obj.get("type")

    def device(key: str = "deviceId") -> str:
        dev_id = obj.get(key)
        name = names.get(json.dumps(dev_id))
        return f"device {dev_id}" + (f" ({name})" if name else "")

    if kind == "auth":
        token = obj.get("token")
        hidden = (f"{len(token)} characters, not shown" if isinstance(token, str)
                  else "missing or not a text")
        return (f"auth: agent {obj.get('agentVersion')}, host {obj.get('hostname')}, "
                f"machine {obj.get('machineId')}, token {hidden}")
    if kind in ("heartbeat", "request_devices"):
        return kind
    if kind == "status":
        line = f"status: {device()} {obj.get('status')}"
        if "responseTimeMs" in obj:
            line += f" {obj['responseTimeMs']} ms"
        return line
    if kind == "ip_resolved":
        return f"ip_resolved: {device()} now at {obj.get('ip')}"
    if kind == "metric_values":
        values = ", ".join(f"{v.get('metricId')}={v.get('value')}" for v in obj.get("values") or []
                           if isinstance(v, dict))
        return f"metric_values: {device()}: {values}"
    if kind == "cert_info":
        return (f"cert_info: {device()} certificate expires {obj.get('expiresAt')}, "
                f"issuer {obj.get('issuer')}")
    if kind == "snmp_walk_result":
        if "error" in obj:
            return f"snmp_walk_result: request {obj.get('requestId')} failed: {obj['error']}"
        return (f"snmp_walk_result: request {obj.get('requestId')}, "
                f"{len(obj.get('results') or [])} row(s)")
    if kind == "local_networks_result":
        if "error" in obj:
            return f"local_networks_result: request {obj.get('requestId')} failed: {obj['error']}"
        return (f"local_networks_result: request {obj.get('requestId')}: "
                f"{', '.join(map(str, obj.get('networks') or [])) or 'none'}")
    if kind == "scan_progress":
        return (f"scan_progress: scan {obj.get('scanId')} {obj.get('phase')} "
                f"{obj.get('checked')}/{obj.get('total')}, found {obj.get('found')}")
    if kind == "scan_result":
        if "error" in obj:
            return f"scan_result: scan {obj.get('scanId')} failed: {obj['error']}"
        return (f"scan_result: scan {obj.get('scanId')} of {obj.get('cidr')}: "
                f"{len(obj.get('hosts') or [])} host(s)")
    text = frame.text
    return f"{kind}: {text[:200]}"


class DemoServer(FakeServer):
    def __init__(self, cert: str, key: str, port: int, document: dict,
                 out: Callable[[str], None]) -> None:
        super().__init__(cert, key, port=port, auth_reply=Reply.frame(document))
        self.document = document
        self.out = out
        self.names = {json.dumps(d.get("id")): str(d.get("name"))
                      for d in document.get("devices", []) if isinstance(d, dict)}

    async def connection_opened(self, ws: _Protocol, record: Connection) -> None:
        self.out(f"[{record.number}] connection opened from {record.peer[0]}:{record.peer[1]}"
                 if record.peer else f"[{record.number}] connection opened")

    async def frame_received(self, ws: _Protocol, frame: Frame) -> None:
        self.out(f"[{frame.conn}] {describe(frame, self.names)}")
        if frame.type == "request_devices":
            await ws.send(json.dumps(self.document))
            self.out(f"[{frame.conn}] sent device_list again "
                     f"({len(self.document.get('devices', []))} device(s))")

    def connection_ended(self, record: Connection) -> None:
        self.out(f"[{record.number}] connection closed (code {record.close_code})")


def _load_devices(path: Optional[str]) -> dict:
    """A device list file holds either an array of device records or a whole device_list."""
    if path is None:
        doc: Any = []
    else:
        doc = json.loads(pathlib.Path(path).read_text(encoding="utf-8"))
    if isinstance(doc, list):
        doc = {"devices": doc, "branchName": "Demo branch"}
    if not isinstance(doc, dict) or not isinstance(doc.get("devices"), list):
        raise SystemExit(f"{path}: expected an array of devices or an object with \"devices\"")
    return {"type": "device_list", **{k: v for k, v in doc.items() if k != "type"}}


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="Fake server in demo mode.")
    parser.add_argument("--demo", action="store_true", required=True,
                        help="answer auth with the device list and print what arrives")
    parser.add_argument("--cert", required=True, help="server certificate (PEM)")
    parser.add_argument("--key", required=True, help="server private key (PEM)")
    parser.add_argument("--port", type=int, default=0, help="port on 127.0.0.1 (0: any free)")
    parser.add_argument("--port-file", help="write the port chosen to this file")
    parser.add_argument("--devices", help="JSON file: an array of device records or a "
                                          "device_list object")
    args = parser.parse_args(argv)
    logging.basicConfig(level=logging.CRITICAL)

    def out(line: str) -> None:
        print(f"{time.strftime('%H:%M:%S')} {line}", flush=True)

    document = _load_devices(args.devices)
    server = DemoServer(args.cert, args.key, args.port, document, out)
    server.start()
    if args.port_file:
        pathlib.Path(args.port_file).write_text(f"{server.port}\n")
    out(f"fake server listening on {server.url} with {len(document['devices'])} device(s); "
        "Ctrl+C stops it")
    stop = threading.Event()
    # Set explicitly: a shell starting us in the background would leave SIGINT ignored.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    while not stop.wait(0.5):
        pass
    server.stop()
    out("fake server stopped")
    return 0


if __name__ == "__main__":
    sys.exit(main())
