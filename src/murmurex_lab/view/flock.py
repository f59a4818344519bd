"""The flock behind the live view: one simulation, stepped on its own thread.

Only the engine thread touches the simulation. The server asks for changes by submitting
commands, which the engine thread runs between two slices of a frame's steps (a few hundredths
of a second each), so a change never meets a simulation in the middle of a step and never waits
for the rest of a long frame. Frames are published one at a time: the thread computes
the next frame only once a client has taken the latest one, so stepping follows the speed of
the fastest page and no frame waits in a queue.
"""

from __future__ import annotations

import collections
import concurrent.futures
import contextlib
import os
import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import murmurex

from ..core.observables import group_sizes, groups, leader_fraction, polarization
from ..core.parameters import check_safe, make_parameters, parameters_to_dict
from ..core.provenance import provenance_of
from ..recording.block import Block
from ..recording.resources import block_length, check_resources
from ..recording.stepping import Stepper
from ..run_directory import write_run_directory
from ..storage.checkpoint import save_checkpoint
from ..storage.layout import TRAJECTORY, checkpoint_path
from ..storage.run_lock import DirectoryLock, lock_directory
from ..storage.zarr_store import ZarrSink, open_run
from . import protocol

# The longest a command waits for the engine: a frame's steps run in slices of about this long.
_SLICE_SECONDS = 0.03

# Groups are found with a KD-tree over the whole flock; at large N that costs more than a step,
# so they are counted on a thread of their own from a copy of the positions, at most this often
# and with at least nine times the last count's cost between two counts.
_GROUPS_MIN_INTERVAL = 0.25
_GROUPS_MAX_SHARE = 0.1
_RATE_WINDOW = 2.0

REBUILD_NOTE = (
    "the flock was rebuilt from its current positions and velocities: every bird is a follower "
    "again and the leadership and refractory timers start afresh"
)


def count_groups(positions: np.ndarray, threshold: float | None = None) -> tuple[int, float]:
    """Number of groups and the fraction of birds in the largest one, as the runs count them."""
    count, largest = groups(positions, threshold)
    return int(count), float(largest)


def group_summary(positions: np.ndarray, threshold: float | None = None) -> dict[str, Any]:
    """What the page says about the groups of one frame, every number from the same count: how
    many groups, the birds in the largest, how many groups are a lone bird, and the birds counted.
    Sizes go as whole birds, so the page never shows a share rounded up to all of them."""
    sizes = group_sizes(positions, threshold)
    birds = int(sizes.sum())
    return {
        "groups": len(sizes),
        "largest_group_birds": int(sizes[0]) if birds else 0,
        "lone_birds": int((sizes == 1).sum()),
        "group_birds": birds,
        "largest_group": float(sizes[0]) / birds if birds else None,
    }


_NO_GROUPS = dict.fromkeys(("groups", "largest_group_birds", "lone_birds", "group_birds", "largest_group"))


def _finite(value: Any) -> float | None:
    # JSON has no NaN; a flock that has blown up (an infinite coefficient, say) shows a gap instead.
    number = float(value)
    return number if np.isfinite(number) else None


def _json_number(value: int | float) -> int | float | str:
    # An infinite coefficient is a value the engine takes; JSON cannot carry it, so it goes as the
    # text the page would send back for it.
    return value if isinstance(value, int) or np.isfinite(value) else repr(value)


def _timed_groups(positions: np.ndarray) -> tuple[dict[str, Any], float]:
    started = time.perf_counter()
    with np.errstate(all="ignore"):
        result = group_summary(positions)
    return result, time.perf_counter() - started


@dataclass(frozen=True)
class Published:
    """The latest frame and what the page shows beside it."""

    seq: int
    data: bytes
    stats: dict[str, Any]


@dataclass
class _Recording:
    """A recording in progress: a run whose step 0 is the view's ``first_step``."""

    name: str
    out: Path
    block: Any
    chunk: int
    first_step: int
    every: int
    sink: Any = None
    records: int = 0
    last: int = 0
    # The record interval is fixed by the first advance after the start.
    fixed: bool = False
    attrs: dict[str, Any] = field(default_factory=dict)
    # The lock on ``out``, released once the recording is written out or abandoned.
    lock: DirectoryLock | None = None

    def release(self) -> None:
        if self.lock is not None:
            self.lock.release()


def _error_text(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    if isinstance(exc, MemoryError):
        return f"out of memory ({text})" if text else "out of memory"
    return text or type(exc).__name__


def check_page_values(params: murmurex.Parameters) -> None:
    """What ``murmurex run --set`` checks before it builds a flock, with the same messages: the
    values, then the memory the engine and one record take."""
    check_safe(params)
    check_resources(params, 0, 1)


class LiveFlock:
    """A simulation that steps on its own thread while the server reads its frames.

    params and seed give the first flock; ``record_root`` is the only directory that "Record"
    writes under (None: recording is refused); ``threads`` worker threads share each step (the
    result does not depend on their number). ``start``, an (N, 4) array of positions and
    velocities, places the first flock instead of the seed's random placement.
    """

    def __init__(
        self,
        params: murmurex.Parameters,
        seed: int = 0,
        record_root: str | os.PathLike[str] | None = None,
        running: bool = True,
        threads: int = 1,
        start: np.ndarray | None = None,
    ) -> None:
        params = make_parameters(params)
        check_page_values(params)
        self._params = params
        self._seed = protocol.seed(seed)
        # One call into the engine runs for a few hundredths of a second, so a stop or a command
        # is never kept waiting behind a long run of steps.
        self._stepper = Stepper(threads, _SLICE_SECONDS)
        self._record_root = None if record_root is None else Path(record_root)
        self._sim = murmurex.Simulation2d(params, murmurex.MT19937(self._seed), start)
        self._step = 0
        self._running = running
        self._steps_per_frame = 1
        # Steps still to run before the frame in progress is shown; 0 between frames.
        self._frame_left = 0
        self._recording: _Recording | None = None
        self._error: str | None = None
        self._rate: collections.deque[tuple[float, int]] = collections.deque()
        self._groups: dict[str, Any] | None = None
        self._groups_at = -np.inf
        self._groups_cost = 0.0
        self._groups_job: concurrent.futures.Future[tuple[dict[str, Any], float]] | None = None
        self._groups_pool = concurrent.futures.ThreadPoolExecutor(1, thread_name_prefix="murmurex-view-groups")

        self._cond = threading.Condition()
        self._commands: collections.deque[tuple[Callable[[], Any], concurrent.futures.Future[Any]]] = (
            collections.deque()
        )
        self._stopping = False
        self._seq = 0
        self._taken = 0
        self._latest: Published | None = None
        self._listeners: list[Callable[[], None]] = []
        self._state: dict[str, Any] = {}
        self._thread = threading.Thread(target=self._loop, name="murmurex-view-engine", daemon=True)
        self._refresh_state()
        self._publish()

    # --- used by the server (any thread) -----------------------------------------------------

    def start(self) -> None:
        self._thread.start()

    def close(self, timeout: float = 10.0) -> None:
        """Stop the engine thread; a recording in progress is finished and written first."""
        with self._cond:
            self._stopping = True
            self._cond.notify_all()
        if self._thread.is_alive():
            self._thread.join(timeout)
            return
        if self._recording is not None:
            self._finish_recording()
        self._groups_pool.shutdown(wait=False, cancel_futures=True)

    def add_listener(self, callback: Callable[[], None]) -> None:
        """``callback()`` runs on the engine thread after each new frame; it must not block."""
        with self._cond:
            self._listeners.append(callback)

    def remove_listener(self, callback: Callable[[], None]) -> None:
        with self._cond:
            if callback in self._listeners:
                self._listeners.remove(callback)

    def latest(self) -> Published | None:
        with self._cond:
            return self._latest

    def take(self, seq: int) -> None:
        """A client has taken frame ``seq``: the engine may compute the one after it."""
        with self._cond:
            if seq > self._taken:
                self._taken = seq
                self._cond.notify_all()

    def state(self) -> dict[str, Any]:
        """What the page's controls show: an immutable snapshot, replaced after every change."""
        with self._cond:
            return self._state

    def submit(self, command: str, *args: Any) -> concurrent.futures.Future[Any]:
        """Run ``command`` (a method name below) on the engine thread; the future holds its result."""
        method = getattr(self, "_do_" + command)
        future: concurrent.futures.Future[Any] = concurrent.futures.Future()
        with self._cond:
            if self._stopping:
                future.set_exception(RuntimeError("the view is shutting down"))
            else:
                self._commands.append((lambda: method(*args), future))
                self._cond.notify_all()
        return future

    # --- commands (engine thread) -------------------------------------------------------------

    def _do_play(self) -> str:
        self._running = True
        return "playing"

    def _do_pause(self) -> str:
        self._running = False
        return "paused"

    def _do_step(self) -> str:
        self._running = False
        ended = self._keep_interval(1)
        # A single step ends a frame left unfinished by a pause: the next one starts afresh.
        self._frame_left = 0
        if self._advance(1):
            self._record_frame()
        return f"step {self._step}{ended}"

    def _do_speed(self, steps: int) -> str:
        if steps == self._steps_per_frame:
            return f"{steps} steps per frame"
        ended = self._end_recording_for("steps per frame changed")
        self._steps_per_frame = steps
        self._frame_left = 0
        return f"{steps} steps per frame{ended}"

    def _do_set(self, name: str, value: int | float) -> str:
        if getattr(self._params, name) == value:
            return f"{name} is already {value}"
        params = make_parameters(self._params)
        setattr(params, name, value)
        check_page_values(params)
        # The engine copies its parameters at construction, so a change means a new simulation;
        # it starts from where the birds are now.
        start = np.array(self._sim.states[:, :4])
        sim = murmurex.Simulation2d(params, murmurex.MT19937(self._seed), start)
        ended = self._end_recording_for(f"{name} changed")
        self._sim, self._params = sim, params
        self._error = None
        return f"{name} = {value}; {REBUILD_NOTE}{ended}"

    def _do_reset(self, seed: int | None, fields: dict[str, int | float]) -> str:
        params = make_parameters(self._params)
        for name, value in fields.items():
            setattr(params, name, value)
        check_page_values(params)
        seed = self._seed if seed is None else seed
        sim = murmurex.Simulation2d(params, murmurex.MT19937(seed))
        ended = self._end_recording_for("the flock was reset")
        self._sim, self._params, self._seed = sim, params, seed
        self._step = 0
        self._frame_left = 0
        self._error = None
        self._rate.clear()
        # A count still running belongs to the old flock: let it finish unread.
        self._groups, self._groups_job, self._groups_at = None, None, -np.inf
        return f"new flock of {params.kN_BIRDS} birds, seed {seed}{ended}"

    def _do_record(self, name: str) -> str:
        if self._recording is not None:
            raise ValueError(f"already recording to {self._recording.out}")
        if self._record_root is None:
            raise ValueError("recording is off: start the view with a record directory")
        out = self._record_root / protocol.record_name(name)
        if out.is_symlink() or (out.exists() and (not out.is_dir() or any(out.iterdir()))):
            raise ValueError(f"{out} already exists and is not an empty directory; choose another name")
        n = self._params.kN_BIRDS
        every = self._steps_per_frame
        # A block of records is held before it is written: it must fit, as in `murmurex run`.
        length = block_length(n, 1 << 30)
        check_resources(self._params, (length - 1) * every, every, out / TRAJECTORY)
        # Held until the recording is written out, as `murmurex run` holds its DIR.
        lock = lock_directory(out, create=True)
        try:
            # Looked at again under the lock: another writer may have filled it meanwhile.
            if any(out.iterdir()):
                raise ValueError(f"{out} already exists and is not an empty directory; choose another name")
            attrs = provenance_of(self._params, self._seed)
            # Settled when the recording ends; a run's store and checkpoint carry both.
            attrs.update(steps=0, record_every=every, source="murmurex view", first_step=self._step)
            block = Block(length, n, True)
        except BaseException:
            lock.release()
            raise
        # Record 0 is this step; the records after it come a whole frame apart.
        self._frame_left = 0
        self._recording = _Recording(name, out, block, length, self._step, every, attrs=attrs,
                                     lock=lock)
        self._record_frame()
        if self._recording is None:
            raise RuntimeError(self._error or "the recording stopped")
        return f"recording to {out}"

    def _do_stop_record(self) -> str:
        if self._recording is None:
            raise ValueError("not recording")
        return self._finish_recording()

    # --- the engine thread ---------------------------------------------------------------------

    def _wants_step(self) -> bool:
        # A frame begun is finished; the next one waits until a client has taken the last.
        return self._running and (self._frame_left > 0 or self._taken >= self._seq)

    def _loop(self) -> None:
        try:
            while True:
                with self._cond:
                    while not (self._stopping or self._commands or self._wants_step()):
                        self._cond.wait()
                    if self._stopping:
                        break
                    commands = list(self._commands)
                    self._commands.clear()
                if commands:
                    outcomes: list[tuple[concurrent.futures.Future[Any], Any, BaseException | None]] = []
                    for command, future in commands:
                        try:
                            outcomes.append((future, command(), None))
                        except Exception as exc:  # refused values go back to the page, never up
                            outcomes.append((future, None, exc))
                    # A pause within a frame shows the step it stopped at: that frame is out
                    # before the state says "paused", and the reply carries the state, so it
                    # must show the change already.
                    self._publish_or_pause()
                    self._refresh_state()
                    for future, result, error in outcomes:
                        if error is None:
                            future.set_result(result)
                        else:
                            future.set_exception(error)
                    continue
                try:
                    if self._frame_left == 0:
                        self._keep_interval(self._steps_per_frame)
                        self._frame_left = self._steps_per_frame
                    # One slice, then the commands that came meanwhile: none waits for the frame.
                    if not self._advance(self._frame_left, one_slice=True):
                        self._frame_left = 0
                        self._publish_or_pause()
                    elif self._frame_left == 0:
                        self._record_frame()
                        self._publish_or_pause()
                except Exception as exc:  # the flock stays up, paused, with the reason shown
                    self._fail(exc)
                    self._frame_left = 0
                    self._publish_or_pause()
        finally:
            with self._cond:
                # Whatever ended the loop, later commands must fail at once rather than wait.
                self._stopping = True
                pending = list(self._commands)
                self._commands.clear()
            for _, future in pending:
                future.set_exception(RuntimeError("the view is shutting down"))
            self._groups_pool.shutdown(wait=False, cancel_futures=True)
            if self._recording is not None:
                self._finish_recording()

    def _advance(self, steps: int, one_slice: bool = False) -> bool:
        """Run ``steps`` steps in slices (with ``one_slice``, only the first slice, counted off the
        frame in progress); False (and paused, with the message shown) on failure."""
        done = 0
        try:
            while done < steps:
                if self._stopping:
                    break
                # Without the interpreter lock, so the server answers while the flock steps.
                chunk = self._stepper.advance(self._sim, steps - done)
                done += chunk
                self._step += chunk
                if one_slice:
                    self._frame_left -= chunk
                    break
        except Exception as exc:
            self._running = False
            self._error = f"{type(exc).__name__}: {exc}"
            if self._recording is not None:
                # Where the failed step left the flock is unknown: no checkpoint follows it.
                self._error += "; " + self._finish_recording("the flock failed", checkpoint=False)
            self._refresh_state()
            return False
        return True

    def _fail(self, exc: Exception) -> None:
        self._running = False
        self._error = _error_text(exc)
        with contextlib.suppress(Exception):
            self._refresh_state()

    def _publish_or_pause(self) -> None:
        try:
            self._publish()
        except Exception as exc:  # no frame this time (out of memory, say); the flock stays up
            self._fail(exc)

    def _stats(self) -> dict[str, Any]:
        # A blown-up flock (NaN velocities) must not stop the view: its measures become gaps.
        with np.errstate(all="ignore"):
            return self._measure()

    def _measure(self) -> dict[str, Any]:
        states = self._sim.states
        now = time.monotonic()
        self._rate.append((now, self._step))
        while len(self._rate) > 2 and now - self._rate[0][0] > _RATE_WINDOW:
            self._rate.popleft()
        (t0, s0), (t1, s1) = self._rate[0], self._rate[-1]
        rate = (s1 - s0) / (t1 - t0) if t1 > t0 and self._running else 0.0
        job = self._groups_job
        if job is not None and job.done():
            self._groups_job = None
            if job.exception() is None:
                self._groups, self._groups_cost = job.result()
        if self._groups_job is None and now - self._groups_at >= max(
            _GROUPS_MIN_INTERVAL, self._groups_cost / _GROUPS_MAX_SHARE
        ):
            self._groups_at = now
            self._groups_job = self._groups_pool.submit(_timed_groups, np.array(states[:, 0:2]))
        return {
            "type": "stats",
            "step": self._step,
            "birds": int(states.shape[0]),
            "polarization": _finite(polarization(states[:, 2:4])),
            "leader_fraction": _finite(leader_fraction(states[:, 4])),
            **(_NO_GROUPS if self._groups is None else self._groups),
            "steps_per_second": rate,
            "version": self._state.get("version", 0),
        }

    def _publish(self) -> None:
        data = protocol.encode_frame(self._step, self._sim.states)
        stats = self._stats()
        with self._cond:
            self._seq += 1
            self._latest = Published(self._seq, data, stats)
            listeners = list(self._listeners)
        for callback in listeners:
            callback()

    def _refresh_state(self) -> None:
        recording = self._recording
        with self._cond:
            version = self._state.get("version", 0) + 1
            self._state = {
                "version": version,
                "running": self._running,
                "steps_per_frame": self._steps_per_frame,
                "seed": self._seed,
                "params": {name: _json_number(value) for name, value in parameters_to_dict(self._params).items()},
                "recording": None if recording is None else {"name": recording.name, "dir": str(recording.out),
                                                              "records": recording.records},
                "recording_enabled": self._record_root is not None,
                "record_root": None if self._record_root is None else str(self._record_root),
                "error": self._error,
            }

    # --- recording (engine thread) ---------------------------------------------------------------

    def _keep_interval(self, steps: int) -> str:
        """A recording is a run: one record every ``record_every`` steps (only its last record may
        come sooner). An advance by another number of steps ends it first."""
        recording = self._recording
        if recording is None:
            return ""
        if not recording.fixed:
            recording.every, recording.fixed = steps, True
            recording.attrs["record_every"] = steps
            return ""
        if steps == recording.every:
            return ""
        return self._end_recording_for("the record interval changed")

    def _record_frame(self) -> None:
        """Record the flock's frame; a failure (disk full, directory gone) stops the recording,
        keeps what it wrote and tells the page, and the flock flies on."""
        recording = self._recording
        if recording is None:
            return
        at = self._step - recording.first_step
        # Frames are whole, so this holds only for a record after some other number of steps:
        # a run's last record may come early, and it ends the recording.
        last = recording.records > 0 and at - recording.last != recording.every
        try:
            recording.block.add(at, self._sim)
            recording.records += 1
            recording.last = at
            if recording.block.full:
                self._write_block(recording)
        except Exception as exc:
            self._abandon_recording(exc)
            return
        if last:
            self._end_recording_for("the record interval changed")
        elif recording.records % 25 == 0:
            self._refresh_state()

    @staticmethod
    def _write_block(recording: _Recording) -> None:
        if recording.sink is None:
            # A store whose records all fit in one block gets a chunk of exactly that many, as a
            # run of that many records would have: `murmurex run --resume` expects it.
            chunk = recording.chunk if recording.block.full else recording.block.size
            recording.sink = ZarrSink(recording.out / TRAJECTORY, chunk)
        recording.sink.write(recording.block.dataset(recording.attrs))
        recording.block.clear()

    def _abandon_recording(self, exc: BaseException) -> None:
        recording, self._recording = self._recording, None
        assert recording is not None
        kept = 0 if recording.sink is None else recording.sink.committed
        message = f"recording stopped: {_error_text(exc)}; {kept} records kept in {recording.out}"
        if kept:
            with contextlib.suppress(Exception):
                self._describe(recording, complete=False, checkpoint=False)
        if recording.sink is not None:
            recording.sink.close()
        recording.release()
        self._error = message
        self._refresh_state()

    def _end_recording_for(self, reason: str) -> str:
        # A record holds one parameter set and one record interval, so a change ends it.
        if self._recording is None:
            return ""
        return "; " + self._finish_recording(reason)

    def _finish_recording(self, reason: str | None = None, checkpoint: bool = True) -> str:
        """Write what is left and describe the run; never raises: a failure is the message."""
        recording = self._recording
        assert recording is not None
        try:
            at = self._step - recording.first_step
            if checkpoint and at != recording.last:
                # Ended within a frame (paused part-way, or closing): the run ends at the step
                # the flock reached, with its last record early, as a run's may be.
                recording.block.add(at, self._sim)
                recording.records += 1
                recording.last = at
            if recording.block.size:
                self._write_block(recording)
            self._recording = None
            self._describe(recording, complete=True,
                           checkpoint=checkpoint and self._step - recording.first_step == recording.last)
        except Exception as exc:
            self._recording = recording
            self._abandon_recording(exc)
            return self._error or ""
        finally:
            recording.release()
            self._refresh_state()
        why = f" ({reason})" if reason else ""
        return f"wrote {recording.records} records to {recording.out}{why}"

    def _describe(self, recording: _Recording, complete: bool, checkpoint: bool) -> None:
        """Make the recording's directory a whole run directory, as `murmurex run` leaves one:
        the store's settings, the same tables, run.json and pictures, and the checkpoint that
        `murmurex run --resume` continues from."""
        sink = recording.sink
        settled = {"steps": recording.last, "record_every": recording.every}
        recording.attrs.update(settled)
        sink.update_attrs(settled)
        # Written whole: the store is free for `murmurex run --resume` and other readers.
        sink.close()
        with open_run(sink.path) as ds:
            write_run_directory(ds, recording.out, complete=complete,
                                threads=self._stepper.threads)
        if checkpoint:
            metadata = {"run": dict(recording.attrs), "observables": True, "records": sink.committed}
            save_checkpoint(self._sim, checkpoint_path(sink.path), step=recording.last, metadata=metadata)
