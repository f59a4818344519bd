"""The live view's web server: the page, its files and one WebSocket per open page (Starlette + uvicorn).

Each page gets the latest frame only after it has acknowledged the one before, so at most one
frame per page is ever in flight. A frame is encoded once and handed to every socket as the
same bytes object, never copied per page, and only pages that acknowledge frames make the flock
step on: pages that stall or never read all wait on one shared frame and cost the server next to
no memory. The number of open pages is capped.
"""

from __future__ import annotations

import asyncio
import contextlib
import importlib.resources
import ipaddress
import logging
import socket
import struct
import threading
from collections.abc import Awaitable
from typing import Any

import uvicorn
import uvicorn.config
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route, WebSocketRoute
from starlette.types import ASGIApp, Receive, Scope, Send
from starlette.websockets import WebSocket, WebSocketDisconnect

from ..core.observables import GROUP_DISTANCE_FACTOR
from ..core.parameters import docstring
from . import DEFAULT_MAX_PAGES, protocol
from .flock import REBUILD_NOTE, LiveFlock

LOOPBACK = "127.0.0.1"
# The page's own files; nothing else is ever read, and no request names a path on disk.
_STATIC_TYPES = {
    "index.html": "text/html; charset=utf-8",
    "view.js": "text/javascript; charset=utf-8",
    "view.css": "text/css; charset=utf-8",
}
_SECURITY_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
    ),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}
_WS_UNSUPPORTED_DATA = 1003
_WS_INVALID_DATA = 1007
_WS_POLICY_VIOLATION = 1008
_WS_TRY_AGAIN_LATER = 1013
# uvicorn's own log, which the command's terminal shows from warnings up.
_log = logging.getLogger("uvicorn.error")


def _shared_frame_protocol() -> Any:
    """uvicorn's sans-I/O WebSocket protocol, writing binary messages without a copy.

    The stock protocol serialises each message into new bytes, so every page that stops reading
    keeps a private copy of a whole frame in its socket's buffer. Here the frame header goes out
    on its own and the payload is handed to the transport as the caller's bytes object, which the
    transport keeps by reference: pages stalled on the same frame share it.
    """
    try:
        from uvicorn.protocols.utils import ClientDisconnected
        from uvicorn.protocols.websockets.websockets_sansio_impl import WebSocketsSansIOProtocol
        from websockets.protocol import State
    except ImportError:
        return None

    class SharedFrames(WebSocketsSansIOProtocol):  # type: ignore[misc]
        async def send(self, message: Any) -> None:
            data = message.get("bytes") if message.get("type") == "websocket.send" else None
            if data is None or not self.handshake_complete or self.initial_response is not None:
                return await super().send(message)
            await self.writable.wait()
            if self.disconnected or self.close_sent or self.conn.state is not State.OPEN:
                raise ClientDisconnected()
            self.transport.write(_binary_header(len(data)))
            self.transport.write(data)
            return None

        def send_receive_event_to_app(self) -> None:
            # The stock protocol logs a whole traceback for every text message that is not
            # UTF-8: any page could fill the terminal with them. One line, and the connection
            # closes with the code for invalid data, as the stock protocol closes it.
            if self.curr_msg_data_type == "text" and not self.close_sent:
                try:
                    b"".join(self.frames).decode()
                except UnicodeDecodeError:
                    self.frames = []
                    _log.warning("a page sent a text message that is not UTF-8; its connection is closed")
                    self.conn.send_close(_WS_INVALID_DATA, "invalid UTF-8")
                    self.handle_parser_exception()
                    return
            super().send_receive_event_to_app()

    return SharedFrames


def _binary_header(size: int) -> bytes:
    # A final, unmasked binary frame (a server never masks).
    if size < 126:
        return struct.pack("!BB", 0x82, size)
    if size < 1 << 16:
        return struct.pack("!BBH", 0x82, 126, size)
    return struct.pack("!BBQ", 0x82, 127, size)


_SHARED_FRAMES = _shared_frame_protocol()
# Both of uvicorn's websockets-based implementations wait for the socket to drain before a send
# returns; the newer one replaces the deprecated other where this uvicorn has it.
_WS_IMPLEMENTATION: Any = _SHARED_FRAMES or (
    "websockets-sansio" if "websockets-sansio" in uvicorn.config.WS_PROTOCOLS else "websockets"
)


def _host_text(address: str) -> str:
    return f"[{address}]" if ":" in address else address


def allowed_hosts(host: str, bound: str, port: int) -> frozenset[str]:
    """The Host values this server answers to: the name given, the address bound, and for a
    loopback or wildcard bind the loopback names, each with the port bound. They follow from the
    bind alone, never from a request, so a foreign name pointed at this address is refused."""
    names = {_host_text(host.strip("[]")), _host_text(bound)}
    try:
        address = ipaddress.ip_address(bound)
    except ValueError:
        address = None
    if address is not None and (address.is_loopback or address.is_unspecified):
        names |= {LOOPBACK, "localhost", "[::1]"}
    if address is not None and address.is_unspecified:
        # Reachable from other machines under this machine's own names and addresses.
        with contextlib.suppress(OSError):
            machine = socket.gethostname()
            names |= {machine, socket.getfqdn(machine)}
            names |= {_host_text(str(info[4][0]).split("%")[0]) for info in socket.getaddrinfo(machine, None)}
    return frozenset(f"{name.lower()}:{port}" for name in names)


def _load_static() -> dict[str, bytes]:
    folder = importlib.resources.files(__package__) / "static"
    return {name: (folder / name).read_bytes() for name in _STATIC_TYPES}


def _bind(host: str, port: int) -> socket.socket:
    family, kind, proto, _, address = socket.getaddrinfo(host, port, type=socket.SOCK_STREAM)[0]
    sock = socket.socket(family, kind, proto)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        sock.bind(address)
        # Listening at once makes the printed address usable before the server loop runs.
        sock.listen(128)
    except OSError:
        sock.close()
        raise
    sock.set_inheritable(True)
    return sock


class _HostCheck:
    """Refuse (403) a request whose Host is not one of this server's, or whose Origin is not
    ``http://`` and that same Host; a WebSocket must carry an Origin. A page on another site then
    cannot reach the server, not even by pointing a name of its own at this address."""

    def __init__(self, app: ASGIApp, hosts: frozenset[str]) -> None:
        self.app = app
        self.hosts = hosts

    def allowed(self, scope: Scope) -> bool:
        headers = dict(scope["headers"])
        host = headers.get(b"host", b"").decode("latin-1").lower()
        origin = headers.get(b"origin")
        if host not in self.hosts:
            return False
        if origin is None:
            # A browser sends an Origin with every WebSocket; only plain page loads go without.
            return scope["type"] == "http"
        return origin.decode("latin-1").lower() == f"http://{host}"

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket") and not self.allowed(scope):
            if scope["type"] == "http":
                await PlainTextResponse("forbidden", status_code=403)(scope, receive, send)
            else:
                # Closing before accepting answers the handshake with 403.
                await send({"type": "websocket.close", "code": _WS_POLICY_VIOLATION})
            return
        await self.app(scope, receive, send)


class ViewServer:
    """Serve ``flock`` on ``host``:``port`` (0: a free port, chosen when the socket is bound).

    ``serve()`` runs until stopped (Ctrl-C on the main thread); ``start()``/``stop()`` run it on a
    background thread, as the tests and the benchmark do.
    """

    def __init__(self, flock: LiveFlock, host: str = LOOPBACK, port: int = 0,
                 max_pages: int = DEFAULT_MAX_PAGES) -> None:
        if isinstance(max_pages, bool) or not isinstance(max_pages, int) or max_pages < 1:
            raise ValueError(f"max_pages must be an integer of at least 1, got {max_pages!r}")
        self.flock = flock
        self.host = host
        self.max_pages = max_pages
        self._pages = 0
        self._socket = _bind(host, port)
        bound, self.port = self._socket.getsockname()[:2]
        # A wildcard address is reached from this machine through the loopback.
        shown = {"0.0.0.0": LOOPBACK, "::": "[::1]"}.get(host, _host_text(host))
        self.url = f"http://{shown}:{self.port}/"
        self.hosts = allowed_hosts(host, bound, self.port)
        self._static = _load_static()
        app = Starlette(routes=[
            Route("/", self._index),
            Route("/static/{name}", self._file),
            WebSocketRoute("/ws", self._websocket),
        ])
        config = uvicorn.Config(
            _HostCheck(app, self.hosts),
            log_level="warning",
            lifespan="off",
            ws=_WS_IMPLEMENTATION,
            ws_max_size=protocol.MAX_MESSAGE_BYTES,
            # Compression would keep a compressor per page and a compressed copy of each frame.
            ws_per_message_deflate=False,
            # No proxy sits in front of this server: forwarded headers are not to be believed.
            proxy_headers=False,
            server_header=False,
            timeout_graceful_shutdown=3,
        )
        self._server = uvicorn.Server(config)
        self._thread: threading.Thread | None = None

    # --- running -------------------------------------------------------------------------------

    def serve(self) -> None:
        """Serve until Ctrl-C (on the main thread) or ``stop()``; the flock is closed on the way out."""
        self.flock.start()
        try:
            asyncio.run(self._server.serve(sockets=[self._socket]))
        finally:
            self.flock.close()
            self._socket.close()

    def start(self, timeout: float = 10.0) -> None:
        self._thread = threading.Thread(target=self.serve, name="murmurex-view-server", daemon=True)
        self._thread.start()
        for _ in range(int(timeout / 0.02)):
            if self._server.started or not self._thread.is_alive():
                break
            threading.Event().wait(0.02)
        if not self._server.started:
            raise RuntimeError("the view server did not start")

    def stop(self, timeout: float = 15.0) -> None:
        self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(timeout)

    # --- routes --------------------------------------------------------------------------------

    async def _index(self, request: Request) -> Response:
        return self._respond("index.html")

    async def _file(self, request: Request) -> Response:
        name = request.path_params["name"]
        if name == "index.html" or name not in self._static:
            return PlainTextResponse("not found", status_code=404)
        return self._respond(name)

    def _respond(self, name: str) -> Response:
        return Response(self._static[name], media_type=_STATIC_TYPES[name], headers=_SECURITY_HEADERS)

    async def _websocket(self, websocket: WebSocket) -> None:
        # Host and Origin were checked on the way in (_HostCheck).
        await websocket.accept()
        if self._pages >= self.max_pages:
            await websocket.close(code=_WS_TRY_AGAIN_LATER, reason=(
                f"too many open pages (at most {self.max_pages}); close one, or start the view "
                "with a larger --max-pages"))
            return
        self._pages += 1
        try:
            await _Page(websocket, self.flock).run()
        finally:
            self._pages -= 1


def error_text(exc: BaseException) -> str:
    """One line for the page, as the command line words the same failure."""
    text = " ".join(str(exc).split())
    if isinstance(exc, MemoryError):
        return f"out of memory ({text})" if text else "out of memory"
    return text or type(exc).__name__


class _Page:
    """One open page: frames out, one at a time, and commands in."""

    def __init__(self, websocket: WebSocket, flock: LiveFlock) -> None:
        self.websocket = websocket
        self.flock = flock
        self.loop = asyncio.get_running_loop()
        self.wake = asyncio.Event()
        self.in_flight = False
        # Only a page that has acknowledged a frame makes the flock step on: one that never reads
        # must not make the engine publish new frames for it to hold.
        self.acknowledged = False
        self.sent_seq = 0
        self.sent_version = 0
        self.send_lock = asyncio.Lock()

    def _notify(self) -> None:
        # Called on the engine thread; the loop may already be closing when the server stops.
        with contextlib.suppress(RuntimeError):
            self.loop.call_soon_threadsafe(self.wake.set)

    async def run(self) -> None:
        self.flock.add_listener(self._notify)
        sender = asyncio.create_task(self._send_frames())
        try:
            await self._send_json(self._hello())
            self.wake.set()
            await self._receive()
        except WebSocketDisconnect:
            pass
        finally:
            self.flock.remove_listener(self._notify)
            sender.cancel()
            with contextlib.suppress(asyncio.CancelledError, WebSocketDisconnect, RuntimeError, OSError):
                await sender

    def _hello(self) -> dict[str, Any]:
        state = self.flock.state()
        self.sent_version = state["version"]
        return {
            "type": "hello",
            "protocol": protocol.FRAME_VERSION,
            "live_fields": list(protocol.LIVE_FIELDS),
            "reset_fields": list(protocol.RESET_FIELDS),
            "kinds": protocol.field_kinds(),
            "docs": {name: docstring(name) for name in protocol.LIVE_FIELDS + protocol.RESET_FIELDS},
            "max_steps_per_frame": protocol.MAX_STEPS_PER_FRAME,
            "rebuild_note": REBUILD_NOTE,
            "group_distance_factor": GROUP_DISTANCE_FACTOR,
            "state": state,
        }

    async def _send_json(self, message: dict[str, Any]) -> None:
        async with self.send_lock:
            await self.websocket.send_json(message)

    async def _send_frames(self) -> None:
        while True:
            await self.wake.wait()
            self.wake.clear()
            frame = self.flock.latest()
            if self.in_flight or frame is None or frame.seq <= self.sent_seq:
                continue
            self.in_flight = True
            self.sent_seq = frame.seq
            if self.acknowledged:
                self.flock.take(frame.seq)
            stats = frame.stats
            state = self.flock.state()
            if state["version"] != self.sent_version:
                self.sent_version = state["version"]
                stats = {**stats, "state": state}
            async with self.send_lock:
                await self.websocket.send_json(stats)
                await self.websocket.send_bytes(frame.data)

    async def _receive(self) -> None:
        while True:
            message = await self.websocket.receive()
            if message["type"] == "websocket.disconnect":
                return
            raw = message.get("text")
            if raw is None:
                # The page sends JSON text only; binary data is no message of this protocol.
                _log.warning("a page sent a binary message; its connection is closed")
                async with self.send_lock:
                    await self.websocket.close(code=_WS_UNSUPPORTED_DATA, reason="text messages only")
                return
            ident: Any = None
            try:
                request = protocol.parse_message(raw)
                ident = request.get("id")
                if request["type"] == "ack":
                    if self.in_flight:
                        self.in_flight = False
                        self.acknowledged = True
                        self.flock.take(self.sent_seq)
                    self.wake.set()
                    continue
                text = await self._command(request)
                reply: dict[str, Any] = {"type": "result", "ok": True, "message": text}
            except Exception as exc:  # whatever a message causes, the page is told and stays connected
                reply = {"type": "result", "ok": False, "error": error_text(exc)}
            if isinstance(ident, (int, str)) and not isinstance(ident, bool) and len(str(ident)) <= 64:
                reply["id"] = ident
            reply["state"] = self.flock.state()
            self.sent_version = reply["state"]["version"]
            await self._send_json(reply)

    def _command(self, request: dict[str, Any]) -> Awaitable[str]:
        kind = request["type"]
        args: tuple[Any, ...]
        if kind in ("play", "pause", "step", "stop_record"):
            args = ()
        elif kind == "speed":
            args = (protocol.steps_per_frame(request.get("value")),)
        elif kind == "set":
            args = protocol.field_value(request.get("field"), request.get("value"), protocol.LIVE_FIELDS)
        elif kind == "reset":
            args = protocol.reset_values(request.get("values", {}))
        elif kind == "record":
            args = (protocol.record_name(request.get("name")),)
        else:
            raise protocol.ProtocolError(f"unknown message type {kind!r}")
        return asyncio.wrap_future(self.flock.submit(kind, *args))
