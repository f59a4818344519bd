"""The live view's web server: the page, its files and one WebSocket per open page (Starlette + uvicorn).

Each page gets the latest frame only after it has acknowledged the one before, so at most one
frame per page is ever in flight and a slow or stalled page costs the server no memory.
"""

from __future__ import annotations

import asyncio
import contextlib
import importlib.resources
import socket
import threading
from collections.abc import Awaitable, Callable
from typing import Any

import uvicorn
import uvicorn.config
from starlette.applications import Starlette
from starlette.requests import Request
from starlette.responses import PlainTextResponse, Response
from starlette.routing import Route, WebSocketRoute
from starlette.types import ASGIApp, Receive, Scope, Send
from starlette.websockets import WebSocket, WebSocketDisconnect

from ..params import docstring
from . import protocol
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
_WS_POLICY_VIOLATION = 1008
# Both of uvicorn's websockets-based implementations wait for the socket to drain before a send
# returns; the newer one replaces the deprecated other where this uvicorn has it.
_WS_IMPLEMENTATION = "websockets-sansio" if "websockets-sansio" in uvicorn.config.WS_PROTOCOLS else "websockets"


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
    """Refuse requests whose Host is not this server's, so a page on another site cannot reach a
    loopback server by pointing a name of its own at 127.0.0.1."""

    def __init__(self, app: ASGIApp, allowed: Callable[[str], bool]) -> None:
        self.app = app
        self.allowed = allowed

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] in ("http", "websocket"):
            host = dict(scope["headers"]).get(b"host", b"").decode("latin-1")
            if not self.allowed(host):
                if scope["type"] == "http":
                    await PlainTextResponse("unknown host", status_code=400)(scope, receive, send)
                else:
                    await send({"type": "websocket.close", "code": _WS_POLICY_VIOLATION})
                return
        await self.app(scope, receive, send)


class ViewServer:
    """Serve ``flock`` on ``host``:``port`` (0: a free port, chosen when the socket is bound).

    ``serve()`` runs until stopped (Ctrl-C on the main thread); ``start()``/``stop()`` run it on a
    background thread, as the tests and the benchmark do.
    """

    def __init__(self, flock: LiveFlock, host: str = LOOPBACK, port: int = 0) -> None:
        self.flock = flock
        self.host = host
        self._socket = _bind(host, port)
        self.port: int = self._socket.getsockname()[1]
        # A wildcard address is reached from this machine through the loopback.
        shown = {"0.0.0.0": LOOPBACK, "::": "[::1]"}.get(host, f"[{host}]" if ":" in host else host)
        self.url = f"http://{shown}:{self.port}/"
        if host == LOOPBACK:
            names = {LOOPBACK, "localhost"}
            self._hosts: set[str] | None = {f"{name}:{self.port}" for name in names}
        else:
            # Reached under names this process cannot know; the Origin check still holds.
            self._hosts = None
        self._static = _load_static()
        app = Starlette(routes=[
            Route("/", self._index),
            Route("/static/{name}", self._file),
            WebSocketRoute("/ws", self._websocket),
        ])
        config = uvicorn.Config(
            _HostCheck(app, self._host_allowed),
            log_level="warning",
            lifespan="off",
            ws=_WS_IMPLEMENTATION,
            ws_max_size=protocol.MAX_MESSAGE_BYTES,
            # No proxy sits in front of this server: forwarded headers are not to be believed.
            proxy_headers=False,
            server_header=False,
            timeout_graceful_shutdown=3,
        )
        self._server = uvicorn.Server(config)
        self._thread: threading.Thread | None = None

    def _host_allowed(self, host: str) -> bool:
        return self._hosts is None or host in self._hosts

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
        host = websocket.headers.get("host", "")
        if websocket.headers.get("origin") != f"http://{host}":
            # Closing before accepting answers the handshake with 403: another site's page
            # cannot drive this flock through the visitor's browser.
            await websocket.close(code=_WS_POLICY_VIOLATION)
            return
        await websocket.accept()
        await _Page(websocket, self.flock).run()


class _Page:
    """One open page: frames out, one at a time, and commands in."""

    def __init__(self, websocket: WebSocket, flock: LiveFlock) -> None:
        self.websocket = websocket
        self.flock = flock
        self.loop = asyncio.get_running_loop()
        self.wake = asyncio.Event()
        self.in_flight = False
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
                raw = message.get("bytes") or b""
            ident: Any = None
            try:
                request = protocol.parse_message(raw)
                ident = request.get("id")
                if request["type"] == "ack":
                    self.in_flight = False
                    self.wake.set()
                    continue
                text = await self._command(request)
                reply: dict[str, Any] = {"type": "result", "ok": True, "message": text}
            except (ValueError, TypeError, RuntimeError) as exc:
                reply = {"type": "result", "ok": False, "error": " ".join(str(exc).split())}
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
