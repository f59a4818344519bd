"""Run one simulation and record its frames and observables, in memory or appended to a Zarr store."""

from __future__ import annotations

import bisect
import contextlib
import errno
import itertools
import os
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import xarray as xr

import murmurex

from ..core.observables import correlation_every
from ..core.parameters import check_safe, make_parameters
from ..core.provenance import provenance_of
from ..core.wording import plural
from ..storage.checkpoint import save_snapshot, snapshot
from ..storage.durable import is_temporary
from ..storage.layout import checkpoint_path
from ..storage.zarr_store import ZarrSink, open_run
from .block import Block, run_correlation_every
from .interrupts import Interrupted, interrupt_guard
from .resources import (
    block_length,
    check_count,
    check_resources,
    check_seed,
    check_threads,
    record_count,
    record_targets,
)
from .resume import prepare_resume
from .stepping import Stepper

Callback = Callable[[int, Any], None]

def _progress_bar(total: int, enabled: bool) -> Any:
    if not enabled:
        return contextlib.nullcontext(None)
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="step", desc="murmurex", dynamic_ncols=True, mininterval=0.25)


def run(
    params: murmurex.Parameters | Mapping[str, object] | None = None,
    seed: int | None = None,
    steps: int | None = None,
    start_conditions: npt.ArrayLike | None = None,
    record_every: int | None = None,
    observables: bool | None = None,
    progress: bool = True,
    out: str | os.PathLike[str] | None = None,
    callback: Callback | None = None,
    checkpoint_every: int | None = None,
    resume: str | os.PathLike[str] | None = None,
    threads: int = 1,
) -> xr.Dataset:
    """Run a flock for ``steps`` steps and return its recorded trajectory as an ``xarray.Dataset``.

    params: a ``murmurex.Parameters``, a dict of field names to values, or None for the defaults.
    seed: the 32-bit seed of the simulation's ``MT19937`` (default 0).
    steps: number of steps (default 1000).
    start_conditions: optional N × 4 array of x, y, vx, vy; random placement when None.
    record_every: record the start state, every ``record_every``-th step, and the last step
        (default 1).
    observables: also record polarization, milling, leader fraction, nearest-neighbour distance,
        radius of gyration, group count and largest group's fraction per record (default True).
    progress: show a progress bar with steps per second.
    out: path of a Zarr store (must not exist) to append the records to as the run goes; the
        returned dataset is then opened lazily from the store, so memory stays bounded. However
        the run stops (an exception, SIGINT, SIGTERM, even SIGKILL), the store opens and holds
        whole records only, each equal to that of an uninterrupted run. SIGINT and SIGTERM
        raise ``Interrupted`` (a KeyboardInterrupt) once the records made so far are stored.
    callback: ``callback(step, sim)`` is called after each record, with the live simulation.
    checkpoint_every: with ``out``, write a checkpoint of the simulation beside the store
        (``checkpoint_path(out)``) right after the records up to it are committed: at the start,
        at the end of the first block of records written after every ``checkpoint_every`` steps
        (blocks keep the store's chunks whole), and at the end. None (the default) checkpoints
        after every 30 seconds instead; 0 writes none.
    resume: the store of an interrupted run: trim the records made after its last checkpoint,
        restore the checkpoint and run on to the run's last step. Settings left out are the run's
        own; settings given (for a dict of parameters, the fields it names) must agree with them.
        The finished store equals, record by record, that of the run never interrupted.
    threads: worker threads sharing each step (1 to 1024, default 1); the records are the same
        bit for bit for any number, so a run may resume on another.

    The dataset has dims (time, bird), where ``time`` holds the step index of each record, and
    variables x, y, vx, vy, status, leadership_countdown, refractory_countdown, plus one variable
    over time per observable; ``status`` is int8. Its attributes hold the provenance record
    (``murmurex_lab.provenance``: versions, build, platform, command line, start time, the seed
    and every parameter), the step count and ``record_every``.

    Invalid or unsafe parameters, or a resume whose settings disagree with the run's, raise
    ValueError (TypeError for values of the wrong kind) before anything is written, as does a
    run that cannot fit in memory or on the disk. A state that turns infinite or NaN raises
    ``NonFiniteState`` at the first record that holds it; with ``out`` the records before it
    stay in the store.
    """
    threads = check_threads(threads)
    if checkpoint_every is not None:
        checkpoint_every = check_count("checkpoint_every", checkpoint_every, 0)
        if checkpoint_every and out is None and resume is None:
            raise ValueError("checkpoint_every needs out: checkpoints are written beside the store")
    if resume is not None:
        # Signals are taken while the checkpoint and the store are checked, which may take long;
        # only the store's trim holds them back.
        with interrupt_guard():
            resumed = prepare_resume(
                resume, out, params, seed, steps, start_conditions, record_every, observables
            )
        sim, attrs, start_step = resumed.sim, resumed.attrs, resumed.step
        steps, record_every, observables = attrs["steps"], attrs["record_every"], resumed.observables
        records = record_count(steps, record_every)
        length = block_length(attrs["kN_BIRDS"], records)
        # The run's own K, whichever rule it was recorded under.
        block = Block(length, attrs["kN_BIRDS"], observables, record_every=record_every, steps=steps,
                      correlation_every=run_correlation_every(attrs, attrs["kN_BIRDS"]))
        # A run interrupted by a signal stops inside a chunk: its first block completes that one.
        block.limit = length - resumed.records % length
        sink = ZarrSink(resume, length)
        try:
            sink.open(resumed.records, lock_fd=resumed.lock_fd)
        except BaseException:
            os.close(resumed.lock_fd)
            raise
        print(f"resuming at step {start_step}: {plural(resumed.records, 'record')} kept, "
              f"{resumed.dropped} dropped")
    else:
        seed = check_seed(0 if seed is None else seed)
        steps = check_count("steps", 1000 if steps is None else steps, 0)
        record_every = check_count("record_every", 1 if record_every is None else record_every, 1)
        observables = True if observables is None else observables
        if out is not None and os.path.lexists(out):
            raise FileExistsError(f"{os.fspath(out)} already exists; a run never overwrites a store")
        parameters = make_parameters(params)
        check_safe(parameters)
        check_resources(parameters, steps, record_every, out, observables)
        sim = murmurex.Simulation2d(parameters, murmurex.MT19937(seed), start_conditions)
        start_step = 0

        records = record_count(steps, record_every)
        n_birds = parameters.kN_BIRDS
        attrs = provenance_of(parameters, seed)
        # K is the run's own, kept in its attributes: a resumed run samples as it began.
        every = correlation_every(n_birds, records)
        attrs.update(steps=steps, record_every=record_every, correlation_every=every)

        if out is None:
            block = Block(records, n_birds, observables, record_every=record_every, steps=steps,
                          correlation_every=every)
            return _record(sim, block, steps, record_every, progress, callback,
                           threads=threads).dataset(attrs)
        length = block_length(n_birds, records)
        block = Block(length, n_birds, observables, record_every=record_every, steps=steps,
                      correlation_every=every)
        # As the command does: the folders the store goes in are made for it.
        Path(out).parent.mkdir(parents=True, exist_ok=True)
        sink = ZarrSink(out, length)

    def make_checkpointer() -> _Checkpointer | None:
        # Only with the store locked: it clears what a killed save left, and another run's
        # save in progress leaves the same files.
        if checkpoint_every == 0:
            return None
        return _Checkpointer(sink.path, checkpoint_every, attrs, observables, start_step)

    checkpointer = None if resume is None else make_checkpointer()
    cursor = _Cursor(start_step)

    try:
        with interrupt_guard() as guard:
            with guard.writing():
                if resume is None:
                    _create_store(sink, block.dataset(attrs))
                    checkpointer = make_checkpointer()
                    # The empty store is a commit too: checkpointing it lets a run stopped
                    # before its first block resume. A resumed run has its checkpoint already.
                    if checkpointer is not None:
                        checkpointer.save(sim, 0, 0)

            writer = _BlockWriter(sink, attrs, checkpointer)

            def flush(wait: bool = False) -> None:
                with guard.writing():
                    writer.wait()
                    if block.size:
                        full, last = block.full, block.last_step
                        # Only at block boundaries, which are chunk boundaries: a checkpoint
                        # inside a chunk would make the resumed run write that chunk again.
                        # Taken now, where the simulation stands; saved once the block is in.
                        due = full and checkpointer is not None and checkpointer.due(last)
                        writer.submit(block.detach(), (snapshot(sim), last) if due else None)
                    if wait:
                        writer.wait()

            try:
                try:
                    _record(
                        sim, block, steps, record_every, progress, callback, flush,
                        start_step=start_step, skip=sink.committed, cursor=cursor,
                        threads=threads,
                    )
                except BaseException as exc:
                    # Keep what was recorded before the interruption; never let a failing write
                    # hide it (a failed write in flight is not tried again).
                    with contextlib.suppress(Exception), guard.writing():
                        writer.wait()
                    with contextlib.suppress(Exception):
                        flush(wait=True)
                    # Interrupted by a signal, the run checkpoints where it stands, so that it
                    # resumes there; a signal is only taken where the step count is the engine's.
                    if isinstance(exc, Interrupted) and checkpointer is not None and not block.size:
                        with contextlib.suppress(Exception), guard.writing():
                            checkpointer.save(sim, cursor.step, sink.committed)
                    raise
                flush(wait=True)
                if checkpointer is not None:
                    with guard.writing():
                        checkpointer.save(sim, steps, sink.committed)
            finally:
                writer.close()
    finally:
        sink.close()
    # Written just now, and verified as far as resuming kept it: not read again.
    return open_run(sink.path, verify=False)


def _create_store(sink: ZarrSink, template: xr.Dataset) -> None:
    try:
        sink.create(template)
    except OSError as exc:
        # Another run made the store since it was found missing; it is left as it is.
        if exc.errno in (errno.EEXIST, errno.ENOTEMPTY):
            raise FileExistsError(
                f"{sink.path} already exists; a run never overwrites a store"
            ) from None
        raise


class _Cursor:
    """The step the simulation is at, kept in step with it for whoever handles an interruption."""

    def __init__(self, step: int) -> None:
        self.step = step


def _record(
    sim: murmurex.Simulation2d,
    block: Block,
    steps: int,
    record_every: int,
    progress: bool,
    callback: Callback | None,
    flush: Callable[[], None] | None = None,
    start_step: int = 0,
    skip: int = 0,
    cursor: _Cursor | None = None,
    threads: int = 1,
) -> Block:
    # A resumed run starts at its checkpoint's step; its first ``skip`` records are in the store.
    cursor = _Cursor(start_step) if cursor is None else cursor
    targets = itertools.islice(record_targets(steps, record_every), skip, None)
    with _progress_bar(steps, progress) as bar:
        # Without a bar, one native call takes the records up to the block's end; with one,
        # slices of about a fifth of a second keep it moving.
        stepper = None if bar is None else Stepper(threads)
        step = start_step
        if bar is not None:
            bar.update(step)
        waiting: list[int] = []
        while True:
            # With a callback, one record per call: it sees the simulation at each record.
            room = 1 if callback is not None else block.limit - block.size
            waiting.extend(itertools.islice(targets, max(0, room - len(waiting))))
            if not waiting:
                break
            if stepper is not None and stepper.size(waiting[0] - step) < waiting[0] - step:
                # The next record is more than a slice away: step towards it.
                step = _advance_slice(sim, stepper, step, waiting[0] - step, cursor, threads)
                bar.update(step - bar.n)
                continue
            taken = waiting[:room]
            if stepper is not None:
                # The records that the next slice's steps reach (at least one).
                reach = step + stepper.size(max(1, taken[-1] - step))
                taken = taken[:max(1, bisect.bisect_right(taken, reach))]
            started, before = _clock(), step
            try:
                step = block.record_to(sim, step, np.array(taken, dtype=np.int64), threads)
            finally:
                # However the call ends, the block names the step the simulation is at.
                cursor.step = block.step_at
            if stepper is not None and step > before:
                stepper.took(step - before, _clock() - started)
            del waiting[:len(taken)]
            if bar is not None:
                bar.update(step - bar.n)
            # The last block is written after the bar closes, so its rate shows stepping only.
            if flush is not None and block.full and step != steps:
                flush()
            if callback is not None:
                callback(step, sim)
    return block


def _advance_slice(sim: murmurex.Simulation2d, stepper: Stepper, step: int, steps: int,
                   cursor: _Cursor, threads: int) -> int:
    """One slice of steps towards the next record; the step the simulation is at after it."""
    count = stepper.size(steps)
    started = _clock()
    # Nothing else in this block: whatever leaves it either comes from inside advance, which then
    # names the whole steps it did, or was raised once it had returned (a signal's handler runs
    # as the call ends).
    try:
        sim.advance(count, threads=threads)
    except BaseException as exc:
        cursor.step = step + _steps_done(exc, count)
        raise
    cursor.step = step + count
    stepper.took(count, _clock() - started)
    return step + count


def _steps_done(exc: BaseException, count: int) -> int:
    """The whole steps an ``advance(count)`` ended by ``exc`` did."""
    done = getattr(exc, "steps_done", None)
    if isinstance(done, int):
        return done
    # Unmarked, a signal's Interrupted was raised as the call returned, after all its steps; an
    # unmarked error of another kind is a refused call, before the first.
    return count if isinstance(exc, Interrupted) else 0


class _BlockWriter:
    """Writes full blocks on a thread of its own while the simulation steps on, so that a block's
    compression, files and syncs cost no stepping time. One write at a time, in order; a failed
    write raises at the next ``wait``. The checkpoint that follows a block is saved right after
    the block's commit, from the snapshot taken when the block was full."""

    def __init__(self, sink: ZarrSink, attrs: Mapping[str, Any],
                 checkpointer: _Checkpointer | None) -> None:
        self.sink, self.attrs, self.checkpointer = sink, attrs, checkpointer
        self._pool: Any = None
        self._pending: Any = None

    def submit(self, block: Block, checkpoint: tuple[bytes, int] | None) -> None:
        from concurrent.futures import ThreadPoolExecutor

        if self._pool is None:
            self._pool = ThreadPoolExecutor(1, thread_name_prefix="murmurex-writer")
        self._pending = self._pool.submit(self._write, block, checkpoint)

    def _write(self, block: Block, checkpoint: tuple[bytes, int] | None) -> None:
        self.sink.write(block.dataset(self.attrs))
        if checkpoint is not None and self.checkpointer is not None:
            payload, step = checkpoint
            self.checkpointer.save_snapshot(payload, step, self.sink.committed)

    def wait(self) -> None:
        pending, self._pending = self._pending, None
        if pending is not None:
            pending.result()

    def close(self) -> None:
        # The write in flight ends whole: leaving it to the interpreter's exit would cut it.
        with contextlib.suppress(Exception):
            self.wait()
        if self._pool is not None:
            self._pool.shutdown()


# Wall time between automatic checkpoints: a killed run loses at most about this much work.
_CHECKPOINT_SECONDS = 30.0
_clock = time.monotonic


class _Checkpointer:
    """Saves the run's checkpoint beside its store, always right after the records up to the
    checkpoint's step are committed, so the store never lacks a record the checkpoint follows."""

    def __init__(
        self,
        store: str | os.PathLike[str],
        every: int | None,
        attrs: Mapping[str, Any],
        observables: bool,
        since: int,
    ) -> None:
        self.path = checkpoint_path(store)
        self.every = every
        self.metadata = {"run": dict(attrs), "observables": observables}
        self.last_step = since
        self.last_time = _clock()
        # Temporary files of a save that a kill cut short.
        for stale in self.path.parent.iterdir():
            if is_temporary(stale.name, self.path.name):
                with contextlib.suppress(OSError):
                    stale.unlink()

    def due(self, step: int) -> bool:
        if self.every is None:
            return _clock() - self.last_time >= _CHECKPOINT_SECONDS
        return step - self.last_step >= self.every

    def save(self, sim: murmurex.Simulation2d, step: int, records: int) -> None:
        self.save_snapshot(snapshot(sim), step, records)

    def save_snapshot(self, payload: bytes, step: int, records: int) -> None:
        save_snapshot(payload, self.path, step=step,
                      metadata={**self.metadata, "records": records})
        self.last_step = step
        self.last_time = _clock()
