"""The live view's server, spoken to as a page would: frames, commands, refusals, safety, shutdown."""

from __future__ import annotations

import base64
import contextlib
import importlib
import json
import logging
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

import murmurex
from murmurex_lab.core.parameters import make_parameters

pytest.importorskip("starlette", reason="the live view needs the lab extra (starlette)")
pytest.importorskip("uvicorn", reason="the live view needs the lab extra (uvicorn)")
websockets_sync = pytest.importorskip("websockets.sync.client", reason="the tests talk over websockets")

from murmurex_lab.view import protocol  # noqa: E402
from murmurex_lab.view.flock import LiveFlock  # noqa: E402
from murmurex_lab.view.server import ViewServer  # noqa: E402
from murmurex_lab.storage.zarr_store import ZarrSink  # noqa: E402

BIRDS = 60
SEED = 11
PARAMS = {"kN_BIRDS": BIRDS, "kPROBABILITY": 0.01}


# --- a client that speaks the page's side of the protocol -------------------------------------

class Page:
    """A WebSocket client that records every message; frames are acknowledged only on request."""

    def __init__(self, port: int) -> None:
        self._stack = contextlib.ExitStack()
        self.ws = self._stack.enter_context(websockets_sync.connect(
            f"ws://127.0.0.1:{port}/ws", origin=f"http://127.0.0.1:{port}", open_timeout=10, max_size=None))
        self.frames: list[protocol.Frame] = []
        self.ids = 0
        self.hello = self.next_json("hello")

    def close(self) -> None:
        self._stack.close()

    def _receive(self, deadline: float) -> str | None:
        """The next text message; frames met on the way are kept and acknowledged."""
        message = self.ws.recv(timeout=max(0.0, deadline - time.monotonic()))
        if isinstance(message, bytes):
            self.frames.append(protocol.decode_frame(message))
            self.ws.send('{"type": "ack"}')
            return None
        return message

    def next_json(self, kind: str, timeout: float = 20.0) -> dict[str, Any]:
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline)
            if message is not None and (decoded := json.loads(message))["type"] == kind:
                return decoded

    def next_frame(self, timeout: float = 20.0) -> protocol.Frame:
        deadline = time.monotonic() + timeout
        count = len(self.frames)
        while len(self.frames) == count:
            self._receive(deadline)
        return self.frames[-1]

    def frame_where(self, wanted: Callable[[protocol.Frame], bool], since: int = 0) -> protocol.Frame:
        """The first frame received from index ``since`` on for which ``wanted`` holds."""
        deadline = time.monotonic() + 20
        at = since
        while True:
            while at < len(self.frames):
                if wanted(self.frames[at]):
                    return self.frames[at]
                at += 1
            self._receive(deadline)

    def frame_at(self, step: int, since: int = 0) -> protocol.Frame:
        return self.frame_where(lambda frame: frame.step == step, since)

    def ask(self, message: dict[str, Any]) -> dict[str, Any]:
        """Send a command and return its result."""
        self.ids += 1
        self.ws.send(json.dumps({**message, "id": self.ids}))
        result = self.next_json("result", timeout=30)
        assert result["id"] == self.ids
        return result


@pytest.fixture
def server(tmp_path: Path) -> Iterator[ViewServer]:
    view = ViewServer(LiveFlock(make_parameters(PARAMS), seed=SEED, record_root=tmp_path / "records",
                                running=False))
    view.start()
    yield view
    view.stop()


@pytest.fixture
def page(server: ViewServer) -> Iterator[Page]:
    client = Page(server.port)
    yield client
    client.close()


def reference(steps: int, params: dict[str, Any] = PARAMS, start: np.ndarray | None = None,
              seed: int = SEED) -> murmurex.Simulation2d:
    sim = murmurex.Simulation2d(make_parameters(params), murmurex.MT19937(seed), start)
    for _ in range(steps):
        sim.update()
    return sim


def assert_frame_shows(frame: protocol.Frame, sim: murmurex.Simulation2d) -> None:
    states = sim.states.astype(np.float32)
    for column, values in enumerate((frame.x, frame.y, frame.vx, frame.vy)):
        np.testing.assert_array_equal(values, states[:, column])
    np.testing.assert_array_equal(frame.role, (sim.status > 0.5).astype(np.uint8))


# --- frames -------------------------------------------------------------------------------------

def test_frame_layout_is_header_then_float32_columns_then_roles() -> None:
    states = np.array([[1.5, -2.0, 0.25, 3.0, 0.0],
                       [7.0, 8.0, -9.5, 1e-3, 1.0]])
    data = protocol.encode_frame(2**40 + 5, states)
    assert len(data) == 20 + 17 * 2
    assert data[:20] == b"MXVF" + struct.pack("<HHQI", 1, 0, 2**40 + 5, 2)
    columns = np.frombuffer(data, "<f4", count=8, offset=20).reshape(4, 2)
    np.testing.assert_array_equal(columns, states[:, :4].T.astype(np.float32))
    assert data[-2:] == bytes([0, 1])
    frame = protocol.decode_frame(data)
    assert frame.step == 2**40 + 5 and frame.role.tolist() == [0, 1]


@pytest.mark.parametrize("data, message", [
    (b"MXVF", "at least 20 bytes"),
    (b"NOPE" + struct.pack("<HHQI", 1, 0, 0, 0), "not a version 1 frame"),
    (b"MXVF" + struct.pack("<HHQI", 1, 0, 0, 3) + bytes(17 * 2), "has 71 bytes, got 54"),
])
def test_decoding_refuses_malformed_frames(data: bytes, message: str) -> None:
    with pytest.raises(protocol.ProtocolError, match=re.escape(message)):
        protocol.decode_frame(data)


def test_frames_show_the_engine_state_step_by_step(page: Page) -> None:
    first = page.frame_at(0)
    assert_frame_shows(first, reference(0))
    for step in (1, 2, 3):
        assert page.ask({"type": "step"})["ok"]
        assert_frame_shows(page.frame_at(step), reference(step))


def test_playing_runs_steps_per_frame_between_frames(page: Page) -> None:
    page.next_frame()
    assert page.ask({"type": "speed", "value": "5"})["ok"]
    assert page.ask({"type": "play"})["state"]["running"]
    steps = [page.frame_where(lambda frame: frame.step > 0).step]
    steps += [page.next_frame().step for _ in range(3)]
    assert np.all(np.diff(steps) == 5), steps
    assert not page.ask({"type": "pause"})["state"]["running"]


def test_groups_are_chains_of_near_neighbours() -> None:
    from murmurex_lab.view.flock import count_groups

    # Three chains of birds one unit apart (the median nearest-neighbour distance), far from each other.
    clusters = [(0.0, 0.0, 5), (100.0, 0.0, 3), (0.0, 100.0, 2)]
    points = np.concatenate([[(cx + i, cy) for i in range(size)] for cx, cy, size in clusters])
    assert count_groups(points) == (3, 0.5)
    assert count_groups(points, threshold=200.0) == (1, 1.0)
    assert count_groups(points[:1]) == (1, 1.0)


def _clusters(*sizes: int) -> np.ndarray:
    """Start states of square clusters of birds one unit apart, 1000 units from each other, all
    flying alike, so that a few steps keep every cluster whole and apart."""
    positions = np.concatenate([
        np.stack([1000.0 * k + np.arange(size) % 10, np.arange(size) // 10], axis=1)
        for k, size in enumerate(sizes)])
    return np.concatenate([positions, np.tile([1.0, 0.0], (len(positions), 1))], axis=1)


@pytest.mark.parametrize("sizes, groups, largest, lone", [
    ((500,), 1, 500, 0),
    ((499, 1), 2, 499, 1),
    ((300, 200), 2, 300, 0),
    ((1, 480, 1, 18), 4, 480, 2),
])
def test_the_groups_sent_are_whole_birds_of_one_count(sizes: tuple[int, ...], groups: int, largest: int,
                                                      lone: int) -> None:
    birds = sum(sizes)
    flock = LiveFlock(make_parameters({"kN_BIRDS": birds}), seed=SEED, running=False,
                      start=_clusters(*sizes))
    view = ViewServer(flock)
    view.start()
    client = Page(view.port)
    try:
        # Groups are counted off the engine thread: step until a count has come back.
        deadline = time.monotonic() + 30
        while flock.latest().stats["groups"] is None:
            assert time.monotonic() < deadline, "no group count within 30 s"
            assert client.ask({"type": "step"})["ok"]
            time.sleep(0.05)
        client.ws.send('{"type": "step"}')
        stats = client.next_json("stats")
    finally:
        client.close()
        view.stop()
    assert (stats["groups"], stats["largest_group_birds"], stats["lone_birds"], stats["group_birds"]) == (
        groups, largest, lone, birds)
    assert stats["largest_group"] == largest / birds


# --- commands -----------------------------------------------------------------------------------

def test_a_live_change_rebuilds_from_the_current_positions_and_velocities(page: Page,
                                                                         server: ViewServer) -> None:
    for _ in range(40):
        page.ask({"type": "step"})
    before = page.frame_at(40)
    assert before.role.any(), "the fixture should have leaders before the change"
    mark = len(page.frames)
    result = page.ask({"type": "set", "field": "kM", "value": "4"})
    assert result["ok"] and "leadership and refractory timers start afresh" in result["message"]
    assert result["state"]["params"]["kM"] == 4
    rebuilt = page.frame_where(lambda frame: not frame.role.any(), since=mark)
    assert rebuilt.step == 40
    np.testing.assert_array_equal(rebuilt.x, before.x)
    assert not rebuilt.role.any()
    # Bit for bit what a new simulation started from the same state gives.
    changed = {**PARAMS, "kM": 4}
    expected = reference(2, changed, start=np.array(reference(40).states[:, :4]))
    page.ask({"type": "step"})
    page.ask({"type": "step"})
    assert_frame_shows(page.frame_at(42), expected)


@pytest.mark.parametrize("message, error", [
    ({"type": "set", "field": "kM", "value": "abc"}, "kM expects an integer, got 'abc'"),
    ({"type": "set", "field": "kM", "value": "7.5"}, "kM expects an integer"),
    ({"type": "set", "field": "kM", "value": "60"}, "kM must be between 1 and 59 (kN_BIRDS - 1), got 60"),
    ({"type": "set", "field": "kPROBABILITY", "value": "nan"}, "kPROBABILITY must be a number"),
    ({"type": "set", "field": "kREP", "value": True}, "kREP must be given as text"),
    ({"type": "set", "field": "kN_BIRDS", "value": "10"}, "'kN_BIRDS' cannot be changed here"),
    ({"type": "set", "field": "__class__", "value": "1"}, "'__class__' cannot be changed here"),
    ({"type": "speed", "value": "0"}, "steps per frame must be between 1 and 10000, got 0"),
    ({"type": "reset", "values": {"kBUFFER_CYCLES": "5"}},
     "kBUFFER_CYCLES must be between 1 and 1 (trunc(kDELAY / kTIMESTEP)), got 5"),
    ({"type": "reset", "values": {"kTIMESTEP": "0"}}, "kTIMESTEP must be a finite number greater than 0, got 0"),
    ({"type": "reset", "values": {"seed": "4294967296"}}, "seed must be between 0 and 4294967295"),
    ({"type": "reset", "values": {"kROUNDS": "5"}}, "'kROUNDS' cannot be changed here"),
    ({"type": "record", "name": "../outside"}, "a record name is 1 to 64 letters"),
    ({"type": "record", "name": "/tmp/x"}, "a record name is 1 to 64 letters"),
    ({"type": "stop_record"}, "not recording"),
    ({"type": "explode"}, "unknown message type 'explode'"),
    ({"kind": "play"}, 'must be a JSON object with a string "type"'),
    ("not json", "message is not JSON"),
])
def test_refused_values_leave_the_running_simulation_untouched(page: Page, message: Any, error: str) -> None:
    page.ask({"type": "step"})
    page.frame_at(1)
    state = page.hello["state"]
    page.ids += 1
    payload = message if isinstance(message, str) else json.dumps({**message, "id": page.ids})
    page.ws.send(payload)
    result = page.next_json("result")
    assert not result["ok"]
    assert error in result["error"]
    assert result["state"]["params"] == state["params"] and result["state"]["seed"] == SEED
    page.ask({"type": "step"})
    assert_frame_shows(page.frame_at(2), reference(2))


def test_a_flock_that_blows_up_still_sends_strict_json(page: Page) -> None:
    # The engine takes an infinite coefficient; the page's JSON parser takes no NaN.
    assert page.ask({"type": "set", "field": "kREP", "value": "inf"})["ok"]
    page.ws.send(json.dumps({"type": "step"}))
    deadline = time.monotonic() + 20
    while True:
        message = page.ws.recv(timeout=max(0.0, deadline - time.monotonic()))
        if isinstance(message, bytes):
            page.ws.send('{"type": "ack"}')
            continue
        stats = json.loads(message, parse_constant=lambda name: pytest.fail(f"{name} in {message}"))
        if stats["type"] == "stats" and stats["step"] == 1:
            break
    assert stats["polarization"] is None


def test_reset_starts_a_new_flock_from_the_seed(page: Page) -> None:
    page.ask({"type": "step"})
    mark = len(page.frames)
    result = page.ask({"type": "reset", "values": {"seed": "5", "kN_BIRDS": "40", "kM": "3"}})
    assert result["ok"], result
    assert result["state"]["seed"] == 5 and result["state"]["params"]["kN_BIRDS"] == 40
    frame = page.frame_where(lambda frame: len(frame.x) == 40, since=mark)
    assert frame.step == 0
    assert_frame_shows(frame, reference(0, {**PARAMS, "kN_BIRDS": 40, "kM": 3}, seed=5))


# --- recording ----------------------------------------------------------------------------------

@pytest.fixture(scope="module")
def run_directory_files(tmp_path_factory: pytest.TempPathFactory) -> list[str]:
    """The files `murmurex run` leaves in its directory for a flock like the view's."""
    from murmurex_lab.cli import main

    out = tmp_path_factory.mktemp("command") / "run"
    argv = ["run", "--birds", str(BIRDS), "--set", f"kPROBABILITY={PARAMS['kPROBABILITY']}",
            "--steps", "4", "--record-every", "1", "--seed", str(SEED), "--no-progress",
            "--out", str(out)]
    with contextlib.redirect_stdout(None):
        assert main(argv) == 0
    return sorted(p.name for p in out.iterdir())


@pytest.mark.parametrize("ending", [
    {"type": "stop_record"},
    # A record holds one parameter set, so a change writes it out first.
    {"type": "set", "field": "kM", "value": "5"},
    {"type": "reset", "values": {}},
])
def test_record_writes_a_run_directory_of_the_frames_shown(page: Page, server: ViewServer,
                                                           tmp_path: Path, ending: dict[str, Any],
                                                           run_directory_files: list[str]) -> None:
    from murmurex_lab import open_run

    page.next_frame()
    assert page.ask({"type": "speed", "value": "2"})["ok"]
    started = page.ask({"type": "record", "name": "first"})
    assert started["ok"] and started["state"]["recording"]["name"] == "first"
    for _ in range(4):
        page.ask({"type": "step"})
    stopped = page.ask(ending)
    assert stopped["ok"] and "wrote 5 records" in stopped["message"]
    assert stopped["state"]["recording"] is None
    out = tmp_path / "records" / "first"
    # A whole run directory, as `murmurex run` leaves one.
    assert sorted(p.name for p in out.iterdir()) == run_directory_files
    assert {"groups.png", "leadership.csv", "correlation.csv"} <= set(run_directory_files)
    ds = open_run(out / "trajectory.zarr")
    # Single steps run one step each; the record holds the start frame and every frame after it.
    assert ds["time"].values.tolist() == [0, 1, 2, 3, 4]
    np.testing.assert_array_equal(ds["x"].isel(time=-1).values, reference(4).states[:, 0])
    assert ds.attrs["kN_BIRDS"] == BIRDS and ds.attrs["seed"] == SEED
    assert (ds.attrs["steps"], ds.attrs["record_every"]) == (4, 1)
    assert (out / "observables.csv").read_text().count("\n") == 6
    described = json.loads((out / "run.json").read_text())
    assert described["records"] == 5 and described["threads"] == 1
    assert sorted(described["outputs"]) == ["correlation.csv", "leadership.csv", "observables.csv"]


def test_a_recording_is_a_run_that_resumes_and_plots(page: Page, tmp_path: Path,
                                                     capsys: pytest.CaptureFixture[str]) -> None:
    from murmurex_lab import load_checkpoint, open_run
    from murmurex_lab.cli import main

    for _ in range(3):
        page.ask({"type": "step"})
    assert page.ask({"type": "speed", "value": "3"})["ok"]
    assert page.ask({"type": "record", "name": "played"})["ok"]
    assert page.ask({"type": "play"})["ok"]
    page.frame_where(lambda frame: frame.step >= 3 + 3 * 4)
    assert page.ask({"type": "pause"})["ok"]
    # A single step at another interval ends the record first: a run has one record interval.
    stepped = page.ask({"type": "step"})
    assert "wrote" in stepped["message"] and "(the record interval changed)" in stepped["message"], stepped
    out = tmp_path / "records" / "played"
    ds = open_run(out / "trajectory.zarr")
    times = ds["time"].values.tolist()
    # Step 0 of the record is the view's step 3; a pause within a frame makes the last record early.
    assert times[:-1] == list(range(0, 3 * (len(times) - 1), 3)) and len(times) >= 5
    assert 0 < times[-1] - times[-2] <= 3
    assert ds.attrs["first_step"] == 3 and ds.attrs["steps"] == times[-1]
    sim, step, _ = load_checkpoint(out / "trajectory.zarr.checkpoint")
    assert step == times[-1]
    np.testing.assert_array_equal(sim.states, reference(3 + times[-1]).states)
    capsys.readouterr()
    assert main(["run", "--resume", str(out), "--no-progress"]) == 0, capsys.readouterr().err
    assert main(["plot", str(out)]) == 0, capsys.readouterr().err
    assert open_run(out / "trajectory.zarr")["time"].values.tolist() == times


def test_a_pause_within_a_long_frame_takes_effect_at_once_and_keeps_the_bits(tmp_path: Path) -> None:
    from murmurex_lab import load_checkpoint, open_run

    params = make_parameters({**PARAMS, "kN_BIRDS": 500})
    # Steps per frame enough for a frame of about a second and a half on this machine, now.
    probe = murmurex.Simulation2d(params, murmurex.MT19937(SEED))
    started = time.perf_counter()
    probe.advance(10)
    per_step = (time.perf_counter() - started) / 10
    steps = min(protocol.MAX_STEPS_PER_FRAME, max(20, int(1.5 / per_step)))
    frame_seconds = steps * per_step
    view = ViewServer(LiveFlock(params, seed=SEED, record_root=tmp_path, running=False))
    view.start()
    page = Page(view.port)
    try:
        assert page.ask({"type": "speed", "value": str(steps)})["ok"]
        assert page.ask({"type": "record", "name": "cut"})["ok"]
        assert page.ask({"type": "play"})["ok"]
        time.sleep(frame_seconds / 8)
        asked = time.perf_counter()
        paused = page.ask({"type": "pause"})
        waited = time.perf_counter() - asked
        assert not paused["state"]["running"]
        assert waited < frame_seconds / 5, (waited, frame_seconds)
        # The frame after the pause shows the step the flock stopped at, within the frame.
        shown = page.frame_where(lambda frame: frame.step > 0)
        assert shown.step < steps
        stopped = page.ask({"type": "stop_record"})
        assert stopped["ok"] and "wrote 2 records" in stopped["message"], stopped
    finally:
        page.close()
        view.stop()
    # The recording ends at that step, its last record early, and resumes from the same bits as
    # one advance of that many steps.
    out = tmp_path / "cut"
    assert open_run(out / "trajectory.zarr")["time"].values.tolist() == [0, shown.step]
    sim, step, _ = load_checkpoint(out / "trajectory.zarr.checkpoint")
    probe = murmurex.Simulation2d(params, murmurex.MT19937(SEED))
    probe.advance(shown.step)
    assert step == shown.step
    np.testing.assert_array_equal(sim.states, probe.states)


def test_record_refuses_an_existing_non_empty_directory(page: Page, tmp_path: Path) -> None:
    taken = tmp_path / "records" / "taken"
    taken.mkdir(parents=True)
    (taken / "keep.txt").write_text("mine")
    result = page.ask({"type": "record", "name": "taken"})
    assert not result["ok"] and "already exists and is not an empty directory" in result["error"]
    assert [p.name for p in taken.iterdir()] == ["keep.txt"]


def test_stopping_the_server_finishes_a_recording(tmp_path: Path) -> None:
    from murmurex_lab import open_run

    view = ViewServer(LiveFlock(make_parameters(PARAMS), seed=SEED, record_root=tmp_path, running=False))
    view.start()
    page = Page(view.port)
    page.ask({"type": "record", "name": "cut"})
    page.ask({"type": "step"})
    page.frame_at(1)
    view.stop()
    assert not view.flock._thread.is_alive()
    assert open_run(tmp_path / "cut" / "trajectory.zarr")["time"].values.tolist() == [0, 1]
    assert (tmp_path / "cut" / "summary.png").stat().st_size > 0


# --- safety -------------------------------------------------------------------------------------

def raw_handshake(port: int, host: str, origin: str | None, address: str = "127.0.0.1",
                  receive_buffer: int | None = None) -> tuple[socket.socket, str]:
    """Open a WebSocket by hand and return the socket and the server's status line; a small
    ``receive_buffer`` keeps the kernel from taking much of what the server sends."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(10)
    if receive_buffer is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    try:
        sock.connect((address, port))
    except OSError:
        sock.close()
        raise
    key = base64.b64encode(os.urandom(16)).decode()
    lines = [f"GET /ws HTTP/1.1", f"Host: {host}", "Upgrade: websocket", "Connection: Upgrade",
             f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append(f"Origin: {origin}")
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
    response = b""
    while b"\r\n\r\n" not in response:
        chunk = sock.recv(1)
        if not chunk:
            break
        response += chunk
    return sock, response.split(b"\r\n", 1)[0].decode()


@pytest.mark.parametrize("host, origin, status", [
    ("127.0.0.1:{port}", "http://127.0.0.1:{port}", 101),
    ("localhost:{port}", "http://localhost:{port}", 101),
    ("127.0.0.1:{port}", None, 403),
    ("127.0.0.1:{port}", "http://evil.example", 403),
    ("127.0.0.1:{port}", "https://127.0.0.1:{port}", 403),
    ("127.0.0.1:{port}", "http://localhost:{port}", 403),
    # A name of another site pointed at 127.0.0.1: its own page would send a matching Origin.
    ("evil.example:{port}", "http://evil.example:{port}", 403),
])
def test_websocket_origin_must_be_the_served_host(server: ViewServer, host: str, origin: str | None,
                                                  status: int) -> None:
    sock, line = raw_handshake(server.port, host.format(port=server.port),
                               None if origin is None else origin.format(port=server.port))
    sock.close()
    assert line.split()[1] == str(status), line


class LogLines(logging.Handler):
    """Keeps the records logged from warnings up."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.records: list[logging.LogRecord] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.records.append(record)


def client_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
    """One masked WebSocket frame, as a client must send it (payloads under 126 bytes)."""
    mask = os.urandom(4)
    return (bytes([0x80 * fin | opcode, 0x80 | len(payload)]) + mask
            + bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload)))


@pytest.mark.parametrize("frames, code", [
    ([client_frame(1, b'{"type": "\xff\xfe"}')], 1007),
    # Split inside a character: only the whole message is invalid.
    ([client_frame(1, b'{"type": "\xc3', fin=False), client_frame(0, b'\x28"}')], 1007),
    ([client_frame(2, b'{"type": "pause"}')], 1003),
], ids=["invalid-utf8", "invalid-utf8-split", "binary"])
def test_bad_data_closes_the_page_with_one_log_line(server: ViewServer, frames: list[bytes], code: int,
                                                    capfd: pytest.CaptureFixture[str]) -> None:
    handler = LogLines()
    logging.getLogger("uvicorn.error").addHandler(handler)
    sock, status = raw_handshake(server.port, f"127.0.0.1:{server.port}", f"http://127.0.0.1:{server.port}")
    try:
        assert "101" in status
        for frame in frames * 3:
            with contextlib.suppress(OSError):
                sock.sendall(frame)
        data, deadline = b"", time.monotonic() + 10
        while 8 not in [opcode for opcode, _ in _frames_in(data)] and time.monotonic() < deadline:
            chunk = sock.recv(1 << 16)
            if not chunk:
                break
            data += chunk
    finally:
        sock.close()
        logging.getLogger("uvicorn.error").removeHandler(handler)
    closes = [payload for opcode, payload in _frames_in(data) if opcode == 8]
    assert closes and struct.unpack("!H", closes[0][:2])[0] == code, data[-80:]
    records = handler.records
    assert len(records) == 1 and records[0].exc_info is None, [r.getMessage() for r in records]
    # The server goes on serving other pages.
    Page(server.port).close()
    assert "Traceback" not in capfd.readouterr().err


def http_status(address: str, port: int, host: str, origin: str | None = None) -> int:
    import http.client

    connection = http.client.HTTPConnection(address, port, timeout=10)
    try:
        connection.putrequest("GET", "/", skip_host=True)
        connection.putheader("Host", host)
        if origin is not None:
            connection.putheader("Origin", origin)
        connection.endheaders()
        response = connection.getresponse()
        response.read(1 << 16)
        return response.status
    finally:
        connection.close()


def _ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


# The Host and Origin a page sends, for each loopback form of --host: first those that name the
# server, then those of a foreign name rebound to the address (DNS rebinding), a foreign Origin,
# another scheme and no Origin at all. The allow-list comes from the bound address and port.
_FORMS = {"localhost": "localhost", "::1": "[::1]", "127.0.0.2": "127.0.0.2", "127.0.0.1": "127.0.0.1"}
_REFUSED = [
    ("evil.example:{port}", "http://evil.example:{port}"),
    ("evil.example", "http://evil.example"),
    ("{name}:{port}", "http://evil.example:{port}"),
    ("{name}:{port}", "https://{name}:{port}"),
    ("{name}:{port}", "http://{name}:{other}"),
    ("{name}:{other}", "http://{name}:{other}"),
    ("{name}:{port}", None),
    ("{name}:{port}", "null"),
    ("", None),
]


@pytest.mark.parametrize("host", list(_FORMS))
def test_only_the_served_names_reach_the_view_whatever_the_host(host: str) -> None:
    if host == "::1" and not _ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    view = ViewServer(LiveFlock(make_parameters(PARAMS), seed=SEED, running=False), host=host)
    with contextlib.ExitStack() as cleanup:
        view.start()
        cleanup.callback(view.stop)
        address, port = view._socket.getsockname()[:2]
        names = {_FORMS[host], "127.0.0.1", "localhost", "[::1]"}
        for name in sorted(names):
            served = f"{name}:{port}"
            assert http_status(address, port, served) == 200, served
            assert http_status(address, port, served, f"http://{served}") == 200, served
            sock, line = raw_handshake(port, served, f"http://{served}", address)
            sock.close()
            assert line.split()[1] == "101", (served, line)
        for host_header, origin in _REFUSED:
            values = dict(name=_FORMS[host], port=port, other=port + 1)
            header = host_header.format(**values)
            sent = None if origin is None else origin.format(**values)
            if sent is not None:
                assert http_status(address, port, header, sent) == 403, (header, sent)
            elif header != f"{_FORMS[host]}:{port}":
                assert http_status(address, port, header) == 403, header
            sock, line = raw_handshake(port, header, sent, address)
            sock.close()
            assert line.split()[1] == "403", (header, sent, line)


def test_pages_are_served_from_the_package_only(server: ViewServer) -> None:
    import http.client

    def get(path: str, host: str | None = None) -> tuple[int, bytes, Any]:
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        connection.putrequest("GET", path, skip_host=True)
        connection.putheader("Host", host or f"127.0.0.1:{server.port}")
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, body, response.headers

    status, body, headers = get("/")
    assert status == 200 and b"/static/view.js" in body
    assert "connect-src 'self'" in headers["Content-Security-Policy"]
    for name in ("view.js", "view.css"):
        assert get(f"/static/{name}")[0] == 200
    for path in ("/static/../flock.py", "/static/..%2fflock.py", "/static/protocol.py", "/etc/passwd"):
        assert get(path)[0] == 404, path
    assert get("/", host="evil.example")[0] == 403
    # No script, style or font from anywhere else: the page works with no network.
    for name in ("index.html", "view.js", "view.css"):
        text = get("/" if name == "index.html" else f"/static/{name}")[1].decode()
        assert not re.search(r"(https?:)?//[a-z]", text.replace("ws://${location.host}", "")), name


# --- the command: refusals, address, back-pressure, Ctrl-C ---------------------------------------

@pytest.mark.parametrize("argv, message", [
    (["--port", "70000"], "argument --port: must be between 0 and 65535, got 70000"),
    (["--set", "kM=500"], "kM must be between 1 and 199 (kN_BIRDS - 1), got 500"),
    (["--birds", "5", "--set", "kN_BIRDS=6"], "--birds 5 contradicts --set kN_BIRDS=6"),
    (["--seed", "-1"], "argument --seed: must be at least 0, got -1"),
    (["--max-pages", "0"], "argument --max-pages: must be at least 1, got 0"),
])
def test_the_command_refuses_bad_values_in_one_line(argv: list[str], message: str,
                                                    capsys: pytest.CaptureFixture[str]) -> None:
    from murmurex_lab.cli import main

    assert main(["view", "--no-browser", *argv]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message in err, err


def _frames_in(data: bytes) -> list[tuple[int, bytes]]:
    """The (opcode, payload) of each complete unmasked WebSocket frame in ``data``."""
    frames, at = [], 0
    while at + 2 <= len(data):
        opcode, length = data[at] & 0x0F, data[at + 1] & 0x7F
        at += 2
        if length == 126:
            (length,), at = struct.unpack_from(">H", data, at), at + 2
        elif length == 127:
            (length,), at = struct.unpack_from(">Q", data, at), at + 8
        if at + length > len(data):
            break
        frames.append((opcode, data[at:at + length]))
        at += length
    return frames


def _rss_bytes(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def _stop(process: subprocess.Popen[str]) -> None:
    """Ends the server if a check failed first, and closes its pipes either way."""
    if process.poll() is None:
        process.kill()
    process.communicate()


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the server's memory from /proc")
def test_a_stalled_page_gets_one_frame_and_costs_no_memory(tmp_path: Path) -> None:
    birds = 4000
    command = [sys.executable, "-m", "murmurex_lab", "view", "--no-browser", "--birds", str(birds),
               "--record-dir", str(tmp_path)]
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # Under the sanitizers, freed memory is held in a quarantine and would count as growth.
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(_stop, process)
        line = process.stdout.readline()
        match = re.search(r"at http://127\.0\.0\.1:(\d+)/ \(Ctrl-C stops\)", line)
        assert match, line + process.stderr.read()
        port = int(match.group(1))
        stalled, status = raw_handshake(port, f"127.0.0.1:{port}", f"http://127.0.0.1:{port}")
        cleanup.callback(stalled.close)
        assert "101" in status
        fast = Page(port)
        cleanup.callback(fast.close)
        # The allocator settles first (under the sanitizers it keeps mapping for a second or more);
        # a queue for the stalled page would go on growing with every frame after that.
        warm, warm_frames = time.monotonic() + 2, 0
        while time.monotonic() < warm or warm_frames < 40:
            fast.next_frame()
            warm_frames += 1
        baseline = _rss_bytes(process.pid)
        first = fast.next_frame().step
        deadline = time.monotonic() + 3
        frames = 0
        while time.monotonic() < deadline:
            last = fast.next_frame().step
            frames += 1
        growth = _rss_bytes(process.pid) - baseline
        frame_bytes = 20 + 17 * birds
        assert frames >= 20 and last > first
        # Had the server queued the frames the stalled page never read, it would hold them all.
        assert growth < 0.5 * frames * frame_bytes, (growth, frames)

        stalled.settimeout(1)
        data = b""
        try:
            while chunk := stalled.recv(1 << 20):
                data += chunk
        except TimeoutError:
            pass
        received = _frames_in(data)
        assert [opcode for opcode, _ in received].count(2) == 1, [op for op, _ in received]

        # Ctrl-C stops cleanly, with both pages still connected.
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=30)
        assert process.returncode == 0, err
        assert "murmurex view: stopped" in out
        assert "Traceback" not in err


# --- what a page sends costs what `murmurex run --set` allows, and faults leave the view up ------

def _cli_refusal(argv: list[str], capsys: pytest.CaptureFixture[str]) -> str:
    from murmurex_lab.cli import main

    capsys.readouterr()
    assert main(argv) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1, err
    return err.split(": error: ", 1)[1].strip()


@pytest.mark.parametrize("message", [
    # 78 bytes that would make the engine hold ten million frames per bird.
    {"type": "reset", "values": {"kN_BIRDS": "2", "kM": "1", "kDELAY": "100000"}},
    {"type": "set", "field": "kM", "value": "4"},
])
def test_page_values_pass_the_memory_check_of_run_set(page: Page, monkeypatch: pytest.MonkeyPatch,
                                                      tmp_path: Path, capsys: pytest.CaptureFixture[str],
                                                      message: dict[str, Any]) -> None:
    resources_module = importlib.import_module("murmurex_lab.recording.resources")
    values = message.get("values") or {message["field"]: message["value"]}
    wanted = {**PARAMS, **values}
    # Less memory than the flock needs, so the check must refuse it, here and on the command line.
    monkeypatch.setattr(resources_module, "_available_memory", lambda: 10_000)
    argv = [f"--set={name}={value}" for name, value in wanted.items()]
    expected = _cli_refusal(["run", "--steps", "0", "--no-progress", "--out", str(tmp_path / "cli"), *argv],
                            capsys)
    assert "of memory" in expected and "more than the 10 kB available" in expected
    assert _cli_refusal(["view", "--no-browser", *argv], capsys) == expected
    result = page.ask(message)
    assert not result["ok"] and result["error"] == expected
    assert result["state"]["params"]["kDELAY"] == make_parameters(PARAMS).kDELAY
    monkeypatch.undo()
    page.ask({"type": "step"})
    assert_frame_shows(page.frame_at(1), reference(1))


def test_a_record_that_cannot_fit_on_the_disk_is_refused(page: Page, monkeypatch: pytest.MonkeyPatch,
                                                         tmp_path: Path) -> None:
    resources_module = importlib.import_module("murmurex_lab.recording.resources")
    monkeypatch.setattr(resources_module, "_free_disk", lambda path: (1000, tmp_path))
    result = page.ask({"type": "record", "name": "big"})
    assert not result["ok"], result
    assert result["error"].startswith("the recording needs up to ") and result["error"].endswith(
        f"more than the 1 kB free in {tmp_path}; record less often")
    assert result["state"]["recording"] is None and not (tmp_path / "records" / "big").exists()


@pytest.mark.parametrize("error, shown", [
    (MemoryError(), "out of memory"),
    (OSError(28, "No space left on device"), "[Errno 28] No space left on device"),
    (NotADirectoryError(20, "Not a directory", "runs/x"), "[Errno 20] Not a directory: 'runs/x'"),
    (KeyError("x"), "'x'"),
])
def test_a_message_that_raises_gets_one_line_and_the_page_stays(page: Page, monkeypatch: pytest.MonkeyPatch,
                                                                error: Exception, shown: str) -> None:
    def fail(self: LiveFlock) -> str:
        raise error

    monkeypatch.setattr(LiveFlock, "_do_play", fail)
    result = page.ask({"type": "play"})
    assert not result["ok"] and result["error"] == shown
    # The same connection, and the engine, go on.
    page.ask({"type": "step"})
    assert_frame_shows(page.frame_at(1), reference(1))


@pytest.mark.parametrize("fault", ["directory removed", "disk full"])
def test_a_failing_recording_stops_and_the_flock_flies_on(page: Page, monkeypatch: pytest.MonkeyPatch,
                                                          tmp_path: Path, fault: str) -> None:
    import shutil

    from murmurex_lab import open_run

    resources_module = importlib.import_module("murmurex_lab.recording.resources")
    # Blocks of two records, so the third step writes the second block.
    monkeypatch.setattr(resources_module, "_FLUSH_BYTES", 2 * 8 * BIRDS * 7)
    assert page.ask({"type": "record", "name": "doomed"})["ok"]
    page.ask({"type": "step"})
    out = tmp_path / "records" / "doomed"
    assert open_run(out / "trajectory.zarr").sizes["time"] == 2
    if fault == "directory removed":
        shutil.rmtree(out)
    else:
        def full(self: Any, block: Any) -> None:
            raise OSError(28, "No space left on device")

        monkeypatch.setattr(ZarrSink, "write", full)
    page.ask({"type": "step"})
    result = page.ask({"type": "step"})
    assert result["ok"], result
    error = result["state"]["error"]
    assert error.startswith("recording stopped: ") and error.endswith(f"; 2 records kept in {out}"), error
    assert result["state"]["recording"] is None
    for _ in range(2):
        assert page.ask({"type": "step"})["ok"]
    assert_frame_shows(page.frame_at(5), reference(5))
    assert page.ask({"type": "record", "name": "again"})["ok"]


def test_pages_beyond_the_cap_are_turned_away_with_a_reason() -> None:
    from websockets.exceptions import ConnectionClosed

    view = ViewServer(LiveFlock(make_parameters(PARAMS), seed=SEED, running=False), max_pages=2)
    with contextlib.ExitStack() as cleanup:
        view.start()
        cleanup.callback(view.stop)
        first, second = Page(view.port), Page(view.port)
        cleanup.callback(first.close)
        cleanup.callback(second.close)
        url, origin = f"ws://127.0.0.1:{view.port}/ws", f"http://127.0.0.1:{view.port}"
        with websockets_sync.connect(url, origin=origin, open_timeout=10) as third:
            with pytest.raises(ConnectionClosed) as closed:
                third.recv(timeout=10)
        assert closed.value.rcvd.code == 1013
        assert closed.value.rcvd.reason == ("too many open pages (at most 2); close one, or start the view "
                                            "with a larger --max-pages")
        assert first.ask({"type": "step"})["ok"]
        second.close()
        # A closed page frees its place.
        deadline = time.monotonic() + 10
        while view._pages > 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        fourth = Page(view.port)
        cleanup.callback(fourth.close)
        assert fourth.ask({"type": "step"})["ok"]


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="reads the server's memory from /proc")
# At 10^5 birds a frame (1.7 MB) may fit in the kernel's socket buffers, outside the server's memory;
# at 10^6 (17 MB) it cannot, and a frame held per idle page would show as 50 frames.
@pytest.mark.parametrize("birds", [100_000, 1_000_000])
def test_fifty_idle_pages_cost_the_server_no_frames(tmp_path: Path, birds: int) -> None:
    idle = 50
    command = [sys.executable, "-m", "murmurex_lab", "view", "--no-browser", "--birds", str(birds),
               "--max-pages", str(idle + 1), "--record-dir", str(tmp_path)]
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        env["ASAN_OPTIONS"] += ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0"
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    with contextlib.ExitStack() as cleanup:
        cleanup.callback(_stop, process)
        line = process.stdout.readline()
        match = re.search(r"at http://127\.0\.0\.1:(\d+)/ \(Ctrl-C stops\)", line)
        assert match, line
        port = int(match.group(1))
        # One page that reads, so the server has sent, measured and settled its first frames.
        reader = Page(port)
        reader.next_frame()
        reader.next_frame()
        reader.close()
        # The flock waits for a reading page now; let the last frame's measures finish first.
        baseline, deadline = _rss_bytes(process.pid), time.monotonic() + 20
        while time.monotonic() < deadline:
            time.sleep(1)
            previous, baseline = baseline, _rss_bytes(process.pid)
            if abs(baseline - previous) < 2**20:
                break
        sockets = []
        for _ in range(idle):
            sock, status = raw_handshake(port, f"127.0.0.1:{port}", f"http://127.0.0.1:{port}",
                                         receive_buffer=4096)
            cleanup.callback(sock.close)
            assert "101" in status
            sockets.append(sock)
        time.sleep(3)
        growth = _rss_bytes(process.pid) - baseline
        frame_bytes = 20 + 17 * birds
        # A copy of a frame per idle page, or frames computed for pages that never read, would be
        # tens of frames.
        assert growth < 4 * frame_bytes, (growth, frame_bytes)
