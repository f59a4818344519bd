"""Run one simulation, record its frames and observables, in memory or appended to a Zarr store."""

from __future__ import annotations

import contextlib
import fcntl
import itertools
import json
import math
import os
import shutil
import signal
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Mapping
from pathlib import Path
from types import FrameType
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import xarray as xr

import murmurex

from .about import package_version, provenance
from .checkpoint import load_checkpoint, save_checkpoint
from .observables import GROUP_DISTANCE_FACTOR, OBSERVABLES, observe_arrays
from .params import FIELDS, check_safe, frame_capacity, make_parameters, parameters_to_dict

# Per-bird variables of a record, in the order they are stored.
FRAME_VARIABLES: tuple[str, ...] = (
    "x",
    "y",
    "vx",
    "vy",
    "status",
    "leadership_countdown",
    "refractory_countdown",
)

_DESCRIPTIONS = {
    "x": "position, x component",
    "y": "position, y component",
    "vx": "velocity, x component",
    "vy": "velocity, y component",
    "status": "role: 0 follower, 1 leader",
    "leadership_countdown": "time left as leader",
    "refractory_countdown": "time left before a former leader may lead again",
    "polarization": "length of the mean unit velocity",
    "milling": "normalised mean angular momentum about the centre of mass",
    "leader_fraction": "fraction of birds that are leaders",
    "nn_distance": "mean nearest-neighbour distance",
    "gyration_radius": "radius of gyration about the centre of mass",
    "group_count": f"number of groups (birds linked when at most {GROUP_DISTANCE_FACTOR:g} median "
    "nearest-neighbour distances apart)",
    "largest_group_fraction": "fraction of birds in the largest group",
}

# The engine writes only 0.0 and 1.0 as Status, so a byte holds it exactly.
_DTYPES = {"status": np.int8}

# Bytes of per-bird data held before a block of records is appended to the store.
_FLUSH_BYTES = 8 * 2**20
_MAX_BLOCK = 1024
# Steps between progress-bar updates when records are sparse.
_BAR_EVERY = 50
# Record times are stored as int64.
MAX_STEPS = 2**63 - 1

# Memory of one bird in the engine: 56 bytes per frame of state and timers (the history holds
# `frame_capacity` of them) plus 126 bytes of tree, force and scratch arrays.
_ENGINE_BYTES_PER_FRAME = 56
_ENGINE_BYTES_FIXED = 126
# Per bird, the copies and the neighbour tree that measuring one record takes.
_OBSERVE_BYTES = 100

Callback = Callable[[int, Any], None]


def record_count(steps: int, record_every: int) -> int:
    """How many records a run makes: step 0, every ``record_every``-th step, and the last step."""
    return steps // record_every + 1 + (steps % record_every != 0)


def _record_targets(steps: int, record_every: int) -> Iterator[int]:
    # Lazy: a long run with frequent records must not hold its schedule in memory.
    last = [steps] if steps % record_every else []
    return itertools.chain(range(0, steps + 1, record_every), last)


def _check_count(name: str, value: object, minimum: int, maximum: int = MAX_STEPS) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    if value > maximum:
        raise ValueError(f"{name} must be at most {maximum}, got {value}")
    return int(value)


def _check_seed(seed: object) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    if not 0 <= seed <= 2**32 - 1:
        raise ValueError(f"seed must be between 0 and 4294967295, got {seed}")
    return int(seed)


def format_bytes(size: float) -> str:
    """``size`` in bytes as a short decimal figure: "240 GB", "11.2 kB"."""
    for unit in ("B", "kB", "MB", "GB", "TB", "PB"):
        if size < 999.5 or unit == "PB":
            break
        size /= 1000
    return f"{size:.0f} {unit}" if unit == "B" or size >= 99.5 else f"{size:.3g} {unit}"


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" + ("" if count == 1 else "s")


def _record_bytes(n_birds: int, observables: bool) -> int:
    # One record: the per-bird variables, its time and its observables.
    return 8 * (n_birds * len(FRAME_VARIABLES) + 1 + (len(OBSERVABLES) if observables else 0))


def _available_memory() -> int | None:
    try:
        with open("/proc/meminfo") as handle:
            for line in handle:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, OSError, ValueError):
        return None


def _free_disk(path: Path) -> tuple[int, Path]:
    # The store does not exist yet: ask the filesystem of its nearest existing ancestor.
    where = path.absolute()
    while not where.exists() and where != where.parent:
        where = where.parent
    return shutil.disk_usage(where).free, where


def check_resources(
    params: murmurex.Parameters,
    steps: int,
    record_every: int,
    out: str | os.PathLike[str] | None = None,
    observables: bool = True,
) -> None:
    """Raise ValueError, naming the sizes, for a run that cannot fit in memory or, with ``out``,
    on the disk that is to hold its store. Nothing is allocated: the sizes are computed."""
    n_birds = params.kN_BIRDS
    records = record_count(steps, record_every)
    per_record = _record_bytes(n_birds, observables)
    per_bird = _ENGINE_BYTES_PER_FRAME * frame_capacity(params) + _ENGINE_BYTES_FIXED
    held = records if out is None else _block_length(n_birds, records)
    needed = n_birds * (per_bird + _OBSERVE_BYTES) + held * per_record
    available = _available_memory()
    if available is not None and needed > available:
        raise ValueError(
            f"kN_BIRDS={n_birds} needs about {format_bytes(needed)} of memory ({per_bird} bytes "
            f"per bird in the engine, {format_bytes(held * per_record)} for {plural(held, 'record')} "
            f"held at once), more than the {format_bytes(available)} available"
        )
    if out is not None:
        size = records * per_record
        free, where = _free_disk(Path(out))
        if size > free:
            raise ValueError(
                f"the recording needs up to {format_bytes(size)} ({plural(records, 'record')} of "
                f"{format_bytes(per_record)}), more than the {format_bytes(free)} free in {where}; "
                "record less often"
            )


class NonFiniteState(ValueError):
    """A recorded state holds an infinite or NaN value; the records before it are kept."""

    def __init__(self, step: int, where: str) -> None:
        super().__init__(f"the state is not finite at step {step} ({where})")
        self.step = step


def _check_finite(step: int, sim: murmurex.Simulation2d) -> None:
    # The engine steps non-finite states on, and the observables cannot measure them.
    for columns, names in ((sim.states, FRAME_VARIABLES[:5]), (sim.timers, FRAME_VARIABLES[5:])):
        finite = np.isfinite(columns)
        if not finite.all():
            bird, column = (int(i) for i in np.argwhere(~finite)[0])
            value = columns[bird, column]
            raise NonFiniteState(step, f"{names[column]} of bird {bird} is {value}")


class _Block:
    """Records buffered between two writes; one row per record."""

    def __init__(self, capacity: int, n_birds: int, with_observables: bool) -> None:
        self.time = np.empty(capacity, dtype=np.int64)
        self.frames = {
            name: np.empty((capacity, n_birds), dtype=_DTYPES.get(name, np.float64))
            for name in FRAME_VARIABLES
        }
        self.observables = (
            {name: np.empty(capacity) for name in OBSERVABLES} if with_observables else {}
        )
        self.size = 0
        # Fewer rows than the capacity when the block continues a chunk begun before.
        self.limit = capacity

    @property
    def full(self) -> bool:
        return self.size == self.limit

    def add(self, step: int, sim: murmurex.Simulation2d) -> None:
        # The row counts only once it is complete, so an interruption never keeps half a record.
        i = self.size
        states, timers = sim.states, sim.timers
        self.time[i] = step
        for column, name in enumerate(FRAME_VARIABLES[:5]):
            self.frames[name][i] = states[:, column]
        self.frames["leadership_countdown"][i] = timers[:, 0]
        self.frames["refractory_countdown"][i] = timers[:, 1]
        if self.observables:
            values = observe_arrays(states[:, 0:2], states[:, 2:4], states[:, 4])
            for name, value in values.items():
                self.observables[name][i] = value
        self.size += 1

    def dataset(self, attrs: Mapping[str, Any]) -> xr.Dataset:
        n = self.size
        data_vars: dict[str, Any] = {
            name: (("time", "bird"), values[:n], {"description": _DESCRIPTIONS[name]})
            for name, values in self.frames.items()
        }
        for name, values in self.observables.items():
            data_vars[name] = (("time",), values[:n], {"description": _DESCRIPTIONS[name]})
        n_birds = next(iter(self.frames.values())).shape[1]
        coords = {"time": self.time[:n], "bird": np.arange(n_birds, dtype=np.int64)}
        return xr.Dataset(data_vars, coords=coords, attrs=dict(attrs))

    @property
    def last_step(self) -> int:
        return int(self.time[self.size - 1])

    def clear(self) -> None:
        self.size = 0
        self.limit = len(self.time)


_CONSOLIDATED = ".zmetadata"
# Temporary files of a write that a kill cut short: the consolidated metadata's (ours) and
# those of Zarr's own atomic writes of chunks and array metadata.
_TEMPORARY_PREFIX = _CONSOLIDATED + "."
_TEMPORARY_SUFFIX = ".partial"


def _fsync(path: str | os.PathLike[str], directory: bool = False) -> None:
    fd = os.open(path, os.O_RDONLY | (os.O_DIRECTORY if directory else 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _along_time(array: Any) -> bool:
    dims: Any = array.attrs.get("_ARRAY_DIMENSIONS")
    return bool(dims) and dims[0] == "time"


def _chunk_codecs() -> dict[str, Any]:
    """Each chunk compressed as Zarr compresses by default, then followed by its CRC-32C, so
    that any change to the bytes on disk is found before they are read as data."""
    from numcodecs import CRC32C, Blosc

    return {"filters": [Blosc(cname="lz4", clevel=5, shuffle=Blosc.SHUFFLE)],
            "compressors": [CRC32C()]}


def _lock(path: Path, how: int) -> int | None:
    """A lock on the store's directory (released with its descriptor); None when held elsewhere."""
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, how | fcntl.LOCK_NB)
    except BlockingIOError:
        os.close(fd)
        return None
    except BaseException:
        os.close(fd)
        raise
    return fd


def _lock_for_writing(path: Path) -> int:
    # A reader holds the lock only while it clears temporary files: wait that out.
    for _ in range(100):
        fd = _lock(path, fcntl.LOCK_EX)
        if fd is not None:
            return fd
        time.sleep(0.01)
    raise ValueError(f"{path} is being written by another run")


def _remove_temporary_files(path: Path) -> None:
    """Remove what writes cut short by a kill left behind, unless a run is writing the store:
    its temporary files are live."""
    fd = _lock(path, fcntl.LOCK_SH)
    if fd is None:
        return
    try:
        _clear_temporary_files(path)
    finally:
        os.close(fd)


def _clear_temporary_files(path: Path) -> None:
    # Only with the store's lock held: no write of a run is live.
    for directory in (path, *(entry for entry in path.iterdir() if entry.is_dir())):
        for entry in directory.iterdir():
            if (directory == path and entry.name.startswith(_TEMPORARY_PREFIX)) or (
                entry.name.endswith(_TEMPORARY_SUFFIX)
            ):
                with contextlib.suppress(OSError):
                    entry.unlink()


class _ZarrSink:
    """A Zarr store (format 2) that grows along ``time`` one block of records at a time.

    The consolidated metadata is the commit point: readers open the store through it, and it
    is replaced whole (a new file renamed over the old) only after a block's chunks and array
    metadata are written. A block lies within one time chunk; it starts on a chunk boundary
    unless it continues a chunk that an interrupted run left partly filled, and Zarr replaces
    such a chunk whole (a new file renamed over the old), with the committed records in it
    unchanged. A store stopped at any moment, even by SIGKILL, therefore opens with the records
    of its last commit, each complete. Every chunk is written, even one of fill values, and
    ends in its checksum, so that ``verify_store`` can tell a whole store from a damaged one.
    While a sink writes, it holds a lock on the store's directory.
    """

    def __init__(self, path: str | os.PathLike[str], chunk: int) -> None:
        self.path = Path(path)
        self.chunk = chunk
        self.committed = 0
        self._arrays: dict[str, Any] = {}
        self._metadata: dict[str, Any] = {}
        self._lock_fd: int | None = None

    def create(self, template: xr.Dataset) -> None:
        """Write the store with no records, under a temporary name then renamed into place, so
        that it never exists half made."""
        import zarr

        encoding = {
            name: {"chunks": (self.chunk,) + template[name].shape[1:], **_chunk_codecs()}
            for name in list(template.data_vars) + ["time"]
        }
        encoding["bird"] = _chunk_codecs()
        scratch = Path(tempfile.mkdtemp(prefix=f".{self.path.name}.", dir=self.path.parent))
        try:
            # Zarr format 2 keeps consolidated metadata standard, so a plain ``open_zarr``
            # reads the store without warnings.
            template.isel(time=slice(0, 0)).to_zarr(
                scratch / "store", mode="w-", encoding=encoding, zarr_format=2, consolidated=True,
                write_empty_chunks=True,
            )
            for directory, _, files in os.walk(scratch / "store"):
                for name in files:
                    _fsync(os.path.join(directory, name))
                _fsync(directory, directory=True)
            os.rename(scratch / "store", self.path)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        _fsync(self.path.parent, directory=True)
        self._lock_fd = _lock_for_writing(self.path)
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        group = zarr.open_group(self.path, mode="r+", use_consolidated=False)
        self._arrays = {name: self._writable(group[name]) for name in [*template.data_vars, "time"]}

    def open(self, records: int, lock_fd: int | None = None) -> None:
        """Continue a store that holds ``records`` committed records (``lock_fd``: the writing
        lock, when the caller holds it already)."""
        import zarr

        self._lock_fd = _lock_for_writing(self.path) if lock_fd is None else lock_fd
        self._metadata = json.loads((self.path / _CONSOLIDATED).read_text())
        group = zarr.open_group(self.path, mode="r+", use_consolidated=False)
        self._arrays = {
            name: self._writable(array) for name, array in group.arrays() if _along_time(array)
        }
        for name, array in self._arrays.items():
            if array.chunks[0] != self.chunk:
                raise ValueError(
                    f"{self.path}: {name} has time chunks of {array.chunks[0]}, not {self.chunk}"
                )
        self.committed = records

    @staticmethod
    def _writable(array: Any) -> Any:
        # Zarr skips chunks that hold only fill values; a missing chunk would then be
        # indistinguishable from a lost one.
        return array.with_config({"write_empty_chunks": True})

    def write(self, block: xr.Dataset) -> None:
        """Append ``block`` and commit it; the first write makes the store if ``create`` has not."""
        if not self._arrays:
            self.create(block)
        start, size = self.committed, block.sizes["time"]
        end = start + size
        if (end - 1) // self.chunk != start // self.chunk:
            raise ValueError(f"records {start} to {end - 1} span two chunks of {self.chunk}")
        # Array metadata and chunks first; readers go by the consolidated metadata and ignore
        # both until the commit below.
        for name, array in self._arrays.items():
            array.resize((end, *array.shape[1:]))
            array[start:end] = block[name].values
        # On disk before the commit, names included, so a power cut cannot commit lost chunks.
        for name, array in self._arrays.items():
            key = ".".join([str(start // self.chunk)] + ["0"] * (array.ndim - 1))
            with contextlib.suppress(FileNotFoundError):  # a chunk of fill values Zarr skipped
                _fsync(self.path / name / key)
            _fsync(self.path / name, directory=True)
            self._metadata["metadata"][f"{name}/.zarray"]["shape"][0] = end
        self._commit()
        self.committed = end

    def update_attrs(self, attrs: Mapping[str, Any]) -> None:
        """Change the store's attributes; readers see the change with the next commit, here."""
        import zarr

        zarr.open_group(self.path, mode="r+", use_consolidated=False).attrs.update(attrs)
        self._metadata["metadata"].setdefault(".zattrs", {}).update(attrs)
        self._commit()

    def close(self) -> None:
        """Release the store to other writers; it stays readable."""
        if self._lock_fd is not None:
            os.close(self._lock_fd)
            self._lock_fd = None

    def __del__(self) -> None:
        self.close()

    def _commit(self) -> None:
        fd, partial = tempfile.mkstemp(prefix=_TEMPORARY_PREFIX, dir=self.path)
        try:
            # mkstemp makes the file private; keep the permissions the store was made with.
            os.fchmod(fd, (self.path / _CONSOLIDATED).stat().st_mode & 0o777)
            with os.fdopen(fd, "w") as handle:
                json.dump(self._metadata, handle, indent=4)
                handle.flush()
                os.fsync(handle.fileno())
            os.replace(partial, self.path / _CONSOLIDATED)
        except BaseException:
            with contextlib.suppress(OSError):
                os.unlink(partial)
            raise
        _fsync(self.path, directory=True)


class Interrupted(KeyboardInterrupt):
    """A recording run stopped by SIGINT or SIGTERM, raised once the records made so far are
    stored."""

    def __init__(self, signum: int) -> None:
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class _InterruptGuard:
    """SIGINT and SIGTERM as ``Interrupted``, held back while a store is being written.

    The first signal raises at once outside a write, or right after the write it arrived in;
    later ones only stop the run that one stops already, so they are dropped until the guard
    is left. Handlers are installed only on the main thread and only over the defaults, so a
    program's own handlers are left alone.
    """

    def __init__(self) -> None:
        self._previous: dict[int, Any] = {}
        self._writing = 0
        self._pending: int | None = None
        self._raised = False
        self._entered = 0

    def __enter__(self) -> _InterruptGuard:
        self._entered += 1
        if self._entered == 1 and threading.current_thread() is threading.main_thread():
            defaults = {signal.SIGINT: signal.default_int_handler, signal.SIGTERM: signal.SIG_DFL}
            for signum, default in defaults.items():
                if signal.getsignal(signum) is default:
                    self._previous[signum] = signal.signal(signum, self._handle)
        return self

    def __exit__(self, *exc: object) -> None:
        self._entered -= 1
        if self._entered == 0:
            for signum, previous in self._previous.items():
                # A handler set inside the guard (a finished program ignoring signals) stays.
                if signal.getsignal(signum) == self._handle:
                    signal.signal(signum, previous)
            self._previous.clear()
            self._pending, self._raised = None, False

    def _handle(self, signum: int, frame: FrameType | None) -> None:
        if self._writing or self._raised:
            if self._pending is None:
                self._pending = signum
            return
        self._raised = True
        raise Interrupted(signum)

    @contextlib.contextmanager
    def writing(self) -> Iterator[None]:
        """Hold signals back for the duration of the block; raise a held one after it."""
        self._writing += 1
        try:
            yield
        finally:
            self._writing -= 1
        self.raise_held()

    def raise_held(self) -> None:
        """Raise the signal held back, once no write holds signals any more."""
        if not self._writing and self._pending is not None and not self._raised:
            self._raised = True
            raise Interrupted(self._pending)


_guard = _InterruptGuard()


def interrupt_guard() -> contextlib.AbstractContextManager[Any]:
    """Within this context a recording run turns SIGINT and SIGTERM into ``Interrupted`` and
    never stops in the middle of a write; a second signal is dropped while the first one's
    interruption is handled. ``run`` enters it itself; a program enters it around ``run`` and
    its own handling of the interruption to keep a repeated Ctrl-C out of that handling."""
    return _guard


def _block_length(n_birds: int, record_count: int) -> int:
    per_record = 8 * n_birds * len(FRAME_VARIABLES)
    return max(1, min(_MAX_BLOCK, record_count, _FLUSH_BYTES // per_record))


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
    if checkpoint_every is not None:
        checkpoint_every = _check_count("checkpoint_every", checkpoint_every, 0)
        if checkpoint_every and out is None and resume is None:
            raise ValueError("checkpoint_every needs out: checkpoints are written beside the store")
    if resume is not None:
        with interrupt_guard() as guard, guard.writing():
            resumed = _prepare_resume(
                resume, out, params, seed, steps, start_conditions, record_every, observables
            )
        sim, attrs, start_step = resumed.sim, resumed.attrs, resumed.step
        steps, record_every, observables = attrs["steps"], attrs["record_every"], resumed.observables
        records = record_count(steps, record_every)
        length = _block_length(attrs["kN_BIRDS"], records)
        block = _Block(length, attrs["kN_BIRDS"], observables)
        # A run interrupted by a signal stops inside a chunk: its first block completes that one.
        block.limit = length - resumed.records % length
        sink = _ZarrSink(resume, length)
        try:
            sink.open(resumed.records, lock_fd=resumed.lock_fd)
        except BaseException:
            os.close(resumed.lock_fd)
            raise
        print(f"resuming at step {start_step}: {plural(resumed.records, 'record')} kept, "
              f"{resumed.dropped} dropped")
    else:
        seed = _check_seed(0 if seed is None else seed)
        steps = _check_count("steps", 1000 if steps is None else steps, 0)
        record_every = _check_count("record_every", 1 if record_every is None else record_every, 1)
        observables = True if observables is None else observables
        if out is not None and os.path.lexists(out):
            raise FileExistsError(f"{os.fspath(out)} already exists; a run never overwrites a store")
        parameters = make_parameters(params)
        check_safe(parameters)
        check_resources(parameters, steps, record_every, out, observables)
        sim = murmurex.Simulation2d(parameters, murmurex.MT19937(seed), start_conditions)
        start_step = 0

        attrs = provenance(parameters, seed)
        attrs.update(steps=steps, record_every=record_every)

        records = record_count(steps, record_every)
        n_birds = parameters.kN_BIRDS
        if out is None:
            block = _Block(records, n_birds, observables)
            return _record(sim, block, steps, record_every, progress, callback).dataset(attrs)
        length = _block_length(n_birds, records)
        block = _Block(length, n_birds, observables)
        # As the command does: the folders the store goes in are made for it.
        Path(out).parent.mkdir(parents=True, exist_ok=True)
        sink = _ZarrSink(out, length)

    checkpointer = None
    if checkpoint_every != 0:
        checkpointer = _Checkpointer(sink.path, checkpoint_every, attrs, observables, start_step)
    cursor = _Cursor(start_step)

    try:
        with interrupt_guard() as guard:
            with guard.writing():
                if resume is None:
                    sink.create(block.dataset(attrs))
                    # The empty store is a commit too: checkpointing it lets a run stopped
                    # before its first block resume. A resumed run has its checkpoint already.
                    if checkpointer is not None:
                        checkpointer.save(sim, 0, 0)

            def flush() -> None:
                with guard.writing():
                    if block.size:
                        full, last = block.full, block.last_step
                        sink.write(block.dataset(attrs))
                        block.clear()
                        # Only at block boundaries, which are chunk boundaries: a checkpoint
                        # inside a chunk would make the resumed run write that chunk again.
                        if full and checkpointer is not None and checkpointer.due(last):
                            checkpointer.save(sim, last, sink.committed)

            try:
                _record(
                    sim, block, steps, record_every, progress, callback, flush,
                    start_step=start_step, skip=sink.committed, cursor=cursor,
                )
            except BaseException as exc:
                # Keep what was recorded before the interruption; never let a failing write
                # hide it.
                with contextlib.suppress(Exception):
                    flush()
                # Interrupted by a signal, the run checkpoints where it stands, so that it
                # resumes there; a signal is only taken where the step count is the engine's.
                if isinstance(exc, Interrupted) and checkpointer is not None and not block.size:
                    with contextlib.suppress(Exception), guard.writing():
                        checkpointer.save(sim, cursor.step, sink.committed)
                raise
            flush()
            if checkpointer is not None:
                with guard.writing():
                    checkpointer.save(sim, steps, sink.committed)
    finally:
        sink.close()
    # Written just now, and verified as far as resuming kept it: not read again.
    return open_run(sink.path, verify=False)


class _Cursor:
    """The step the simulation is at, kept in step with it for whoever handles an interruption."""

    def __init__(self, step: int) -> None:
        self.step = step


def _record(
    sim: murmurex.Simulation2d,
    block: _Block,
    steps: int,
    record_every: int,
    progress: bool,
    callback: Callback | None,
    flush: Callable[[], None] | None = None,
    start_step: int = 0,
    skip: int = 0,
    cursor: _Cursor | None = None,
) -> _Block:
    # A resumed run starts at its checkpoint's step; its first ``skip`` records are in the store.
    cursor = _Cursor(start_step) if cursor is None else cursor
    guard = _guard
    with _progress_bar(steps, progress) as bar:
        step = start_step
        if bar is not None:
            bar.update(step)
        for target in itertools.islice(_record_targets(steps, record_every), skip, None):
            while step < target:
                # A signal is held while the engine steps and the count follows, so that the
                # cursor always names the step the simulation is at.
                guard._writing += 1
                try:
                    sim.update()
                    step += 1
                    cursor.step = step
                finally:
                    guard._writing -= 1
                guard.raise_held()
                if bar is not None and step % _BAR_EVERY == 0:
                    bar.update(step - bar.n)
            if bar is not None:
                bar.update(step - bar.n)
            _check_finite(step, sim)
            block.add(step, sim)
            # The last block is written after the bar closes, so its rate shows stepping only.
            if flush is not None and block.full and step != steps:
                flush()
            if callback is not None:
                callback(step, sim)
    return block


class DamagedStore(ValueError):
    """A recorded store that lacks an array or a chunk of its records, whose arrays disagree,
    or whose chunk fails its checksum: its records cannot be trusted as they are."""


def open_run(path: str | os.PathLike[str], *, verify: bool = True) -> xr.Dataset:
    """Open a recorded run lazily: values are read from the store only when indexed or loaded.

    The store is read through its consolidated metadata, which holds exactly the records a
    run committed, also when the run was stopped in the middle of a write. With ``verify`` (the
    default) the store is first checked as ``verify_store`` checks it, which reads every chunk
    once; a damaged store raises ``DamagedStore`` (a ValueError) naming the array and the chunk.
    Temporary files that a killed write left in the store are removed, unless a run is
    writing it."""
    if verify:
        verify_store(path)
    store = Path(path)
    if store.is_dir():
        _remove_temporary_files(store)
    # Without dask chunks, indexing reads just the chunks it touches and needs no scheduler.
    dataset: xr.Dataset = xr.open_zarr(os.fspath(path), chunks=None, consolidated=True)
    return dataset


def _read_json(path: Path) -> Any:
    try:
        return json.loads(path.read_bytes())
    except (OSError, ValueError):
        return None


def verify_store(path: str | os.PathLike[str], records: int | None = None) -> int:
    """Check a recorded store without changing it, and return how many records it holds.

    Every array the consolidated metadata lists has its own metadata, agreeing with it; the
    arrays along ``time`` hold the same number of records; every chunk of those records is
    present and its checksum right; the record times increase. ``records``: check only the
    first ``records`` (a run resumes with those), which the store must hold.

    Stores written before chunks carried checksums are checked as far as they allow: a chunk
    must decode to its size, and a missing chunk of an integer array is accepted, since Zarr
    did not write chunks that held only zeros. Any fault raises ``DamagedStore`` in one line
    naming the array and the chunk (FileNotFoundError when there is no store at all)."""
    from numcodecs import get_codec

    root = Path(path)
    name = os.fspath(path)
    if not root.is_dir():
        raise FileNotFoundError(f"{name}: no such store")

    def fault(problem: str) -> DamagedStore:
        return DamagedStore(f"{name} is damaged: {problem}")

    consolidated = _read_json(root / _CONSOLIDATED)
    if not (isinstance(consolidated, dict) and isinstance(consolidated.get("metadata"), dict)):
        raise fault(f"its metadata {_CONSOLIDATED} is missing or unreadable")
    listed = consolidated["metadata"]
    arrays = sorted(key[: -len("/.zarray")] for key in listed if key.endswith("/.zarray"))
    for required in ("time", "bird", *FRAME_VARIABLES):
        if required not in arrays:
            raise fault(f"array {required} is missing from {_CONSOLIDATED}")
    along_time = [
        array for array in arrays
        if (listed.get(f"{array}/.zattrs") or {}).get("_ARRAY_DIMENSIONS", [None])[0] == "time"
    ]
    held = listed["time/.zarray"]["shape"][0]
    for array in along_time:
        count = listed[f"{array}/.zarray"]["shape"][0]
        if count != held:
            raise fault(f"array {array} holds {count} records, time holds {held}")
    kept = held if records is None else records
    if kept > held:
        raise fault(f"it holds {plural(held, 'record')}, not the {kept} its checkpoint follows")

    for array in arrays:
        meta = listed[f"{array}/.zarray"]
        own = _read_json(root / array / ".zarray")
        if not isinstance(own, dict):
            raise fault(f"array {array} has lost its metadata {array}/.zarray")
        shape, own_shape = meta["shape"], own.get("shape")
        timed = array in along_time
        same = {k: v for k, v in own.items() if k != "shape"} == {
            k: v for k, v in meta.items() if k != "shape"
        }
        if not (
            same and isinstance(own_shape, list) and len(own_shape) == len(shape)
            and (own_shape[1:] == shape[1:] and own_shape[0] >= kept if timed else own_shape == shape)
        ):
            raise fault(f"array {array}: {array}/.zarray disagrees with {_CONSOLIDATED}")
        extent = [kept, *shape[1:]] if timed else shape
        checksummed = (meta.get("compressor") or {}).get("id") == "crc32c"
        codecs = [get_codec(c) for c in [*(meta.get("filters") or []), meta.get("compressor")] if c]
        dtype = np.dtype(meta["dtype"])
        chunk_bytes = math.prod(meta["chunks"]) * dtype.itemsize
        separator = meta.get("dimension_separator", ".")
        grid = [range(math.ceil(n / c)) for n, c in zip(extent, meta["chunks"], strict=True)]
        for index in itertools.product(*grid):
            key = separator.join(map(str, index)) or "0"
            chunk = f"chunk {array}/{key}"
            try:
                data = (root / array / key).read_bytes()
            except FileNotFoundError:
                if checksummed or dtype.kind not in "iu":
                    raise fault(f"{chunk} is missing") from None
                continue
            except OSError as exc:
                raise fault(f"{chunk} cannot be read ({exc.strerror})") from None
            try:
                decoded = data
                for codec in reversed(codecs):
                    decoded = codec.decode(decoded)
                size = np.asarray(decoded).nbytes
            except Exception:
                size = -1
            if size != chunk_bytes:
                problem = "fails its checksum" if checksummed else "does not decode"
                raise fault(f"{chunk} {problem}")

    # Zeros where a chunk of times is missing from a store without checksums show here.
    import zarr

    times = np.asarray(zarr.open_array(root / "time", mode="r")[:kept])
    steps_back = np.flatnonzero(np.diff(times) <= 0)
    if steps_back.size:
        i = int(steps_back[0]) + 1
        chunk = listed["time/.zarray"]["chunks"][0]
        raise fault(f"chunk time/{i // chunk}: record {i} is at step {times[i]}, not after "
                    f"{times[i - 1]}")
    return held


# --- Checkpoints of recorded runs --------------------------------------------------------------

# Wall time between automatic checkpoints: a killed run loses at most about this much work.
_CHECKPOINT_SECONDS = 30.0
_clock = time.monotonic
# Provenance of one start of a run, not of what it computes: a resumed run keeps the first start's.
_PER_START = ("started_utc", "command_line")


def checkpoint_path(store: str | os.PathLike[str]) -> Path:
    """Where a run recording to ``store`` keeps its checkpoint: beside it, ``<store>.checkpoint``."""
    store = Path(store)
    return store.with_name(store.name + ".checkpoint")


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
        prefix = f".{self.path.name}."
        for stale in self.path.parent.iterdir():
            if stale.name.startswith(prefix) and stale.name.endswith(".tmp"):
                with contextlib.suppress(OSError):
                    stale.unlink()

    def due(self, step: int) -> bool:
        if self.every is None:
            return _clock() - self.last_time >= _CHECKPOINT_SECONDS
        return step - self.last_step >= self.every

    def save(self, sim: murmurex.Simulation2d, step: int, records: int) -> None:
        save_checkpoint(sim, self.path, step=step, metadata={**self.metadata, "records": records})
        self.last_step = step
        self.last_time = _clock()


class _Resumed(NamedTuple):
    sim: murmurex.Simulation2d
    attrs: dict[str, Any]
    observables: bool
    step: int
    records: int
    dropped: int
    lock_fd: int


def _prepare_resume(
    store: str | os.PathLike[str],
    out: str | os.PathLike[str] | None,
    params: murmurex.Parameters | Mapping[str, object] | None,
    seed: int | None,
    steps: int | None,
    start_conditions: npt.ArrayLike | None,
    record_every: int | None,
    observables: bool | None,
) -> _Resumed:
    """Restore the checkpoint of the run in ``store``, check the settings given against the run's,
    verify the records the checkpoint follows, and trim those made after it from the store.
    Nothing in the store changes unless every check passes; the store is then left locked for
    writing (``lock_fd``)."""
    name = os.fspath(store)
    if out is not None and Path(out).resolve() != Path(store).resolve():
        raise ValueError(
            f"out={os.fspath(out)!r} contradicts resume={name!r}; a run resumes in place"
        )
    if start_conditions is not None:
        raise ValueError(
            "start_conditions cannot be given when resuming: the checkpoint holds the state"
        )
    path = checkpoint_path(store)
    if not path.exists():
        raise FileNotFoundError(f"{name} has no checkpoint to resume from ({path} does not exist)")
    sim, step, metadata = load_checkpoint(path)
    run_attrs = metadata.get("run")
    saved_observables, records = metadata.get("observables"), metadata.get("records")
    required = {*FIELDS, "seed", "steps", "record_every", "murmurex_version"}
    if not (
        isinstance(run_attrs, dict)
        and required <= run_attrs.keys()
        and isinstance(records, int)
        and isinstance(saved_observables, bool)
        and step is not None
    ):
        raise ValueError(f"{path} is not the checkpoint of a recorded run")

    given: list[tuple[str, object]] = []
    if isinstance(params, murmurex.Parameters):
        given += parameters_to_dict(params).items()
    elif params is not None:
        # A mapping names the fields to compare; make_parameters checks names and kinds.
        checked = parameters_to_dict(make_parameters(params))
        given += [(str(field), checked[str(field)]) for field in params]
    if seed is not None:
        given.append(("seed", _check_seed(seed)))
    if steps is not None:
        given.append(("steps", _check_count("steps", steps, 0)))
    if record_every is not None:
        given.append(("record_every", _check_count("record_every", record_every, 1)))
    saved = {**run_attrs, "observables": saved_observables}
    if observables is not None:
        given.append(("observables", bool(observables)))
    for setting, value in given:
        if not _same(value, saved[setting]):
            raise ValueError(
                f"cannot resume {name}: {setting} = {value!r} disagrees with the run's "
                f"{saved[setting]!r}"
            )
    version = package_version()
    if run_attrs.get("murmurex_version") != version:
        raise ValueError(
            f"cannot resume {name}: it was run by murmurex {run_attrs.get('murmurex_version')}, "
            f"this is {version}; only the same version continues it bit for bit"
        )
    targets = _record_targets(run_attrs["steps"], run_attrs["record_every"])
    around = list(itertools.islice(targets, max(records - 1, 0), records + 1))
    # The checkpoint lies between its last record and the next one.
    if (records and around[0] > step) or (len(around) > (records > 0) and step > around[-1]):
        raise ValueError(f"{path} does not follow the records of {name}")
    if not Path(store).is_dir():
        raise FileNotFoundError(f"cannot resume {name}: the store is missing")
    lock_fd = _lock_for_writing(Path(store))
    try:
        held = verify_store(store, records)
        _trim_store(name, records, held, run_attrs)
    except BaseException:
        os.close(lock_fd)
        raise
    return _Resumed(sim, dict(run_attrs), bool(saved_observables), step, records, held - records,
                    lock_fd)


def _same(a: object, b: object) -> bool:
    # NaN parameters are legal and equal to themselves here.
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def _trim_store(store: str, records: int, held: int, run_attrs: Mapping[str, Any]) -> None:
    """Cut every time-indexed array of the (verified) store back to the ``records`` committed
    before the checkpoint; later records (and any half-written append) are redone by the
    resumed run."""
    import zarr

    group = zarr.open_group(store, mode="r+", use_consolidated=False)
    stored_attrs = dict(group.attrs)
    mismatched = [
        k for k, v in run_attrs.items() if k not in _PER_START and not _same(stored_attrs.get(k), v)
    ]
    if mismatched:
        raise ValueError(
            f"cannot resume {store}: its checkpoint belongs to another run ({mismatched[0]} differs)"
        )
    _clear_temporary_files(Path(store))
    # The commit first, then the arrays: readers go by the consolidated metadata, and arrays
    # longer than it are what an interrupted append leaves too, so a kill in between leaves a
    # store that opens and resumes.
    sink = _ZarrSink(store, 1)
    sink._metadata = json.loads((sink.path / _CONSOLIDATED).read_text())
    arrays = [(name, array) for name, array in group.arrays() if _along_time(array)]
    if held != records:
        for name, _ in arrays:
            sink._metadata["metadata"][f"{name}/.zarray"]["shape"][0] = records
        sink._commit()
    for name, array in arrays:
        if array.shape[0] != records:
            array.resize((records, *array.shape[1:]))
            _fsync(sink.path / name / ".zarray")
