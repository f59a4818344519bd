"""Run one simulation, record its frames and observables, in memory or appended to a Zarr store."""

from __future__ import annotations

import contextlib
import os
import time
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
import xarray as xr

import murmurex

from . import __version__
from .checkpoint import load_checkpoint, save_checkpoint
from .observables import OBSERVABLES, observe_arrays
from .params import FIELDS, check_neighbour_count, make_parameters, parameters_to_dict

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
}

# Bytes of per-bird data held before a block of records is appended to the store.
_FLUSH_BYTES = 8 * 2**20
_MAX_BLOCK = 1024
# Steps between progress-bar updates when records are sparse.
_BAR_EVERY = 50

Callback = Callable[[int, Any], None]


def record_steps(steps: int, record_every: int) -> np.ndarray:
    """Step indices that a run records: 0, every ``record_every`` steps, and always the last step."""
    recorded = np.arange(0, steps + 1, record_every, dtype=np.int64)
    if recorded[-1] != steps:
        recorded = np.append(recorded, np.int64(steps))
    return recorded


def _check_count(name: str, value: object, minimum: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{name} must be an integer, got {value!r}")
    if value < minimum:
        raise ValueError(f"{name} must be at least {minimum}, got {value}")
    return int(value)


def _check_seed(seed: object) -> int:
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be an integer, got {seed!r}")
    if not 0 <= seed <= 2**32 - 1:
        raise ValueError(f"seed must be between 0 and 4294967295, got {seed}")
    return int(seed)


class _Block:
    """Records buffered between two writes; one row per record."""

    def __init__(self, capacity: int, n_birds: int, with_observables: bool) -> None:
        self.time = np.empty(capacity, dtype=np.int64)
        self.frames = {name: np.empty((capacity, n_birds)) for name in FRAME_VARIABLES}
        self.observables = (
            {name: np.empty(capacity) for name in OBSERVABLES} if with_observables else {}
        )
        self.size = 0

    @property
    def full(self) -> bool:
        return self.size == len(self.time)

    def add(self, step: int, sim: murmurex.Simulation2d) -> None:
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

    def clear(self) -> None:
        self.size = 0


class _ZarrSink:
    """Appends blocks of records to a Zarr store along ``time``; the first block creates it."""

    def __init__(self, path: str | os.PathLike[str], chunk: int) -> None:
        self.path = os.fspath(path)
        self.chunk = chunk
        self.created = False

    def write(self, block: xr.Dataset) -> None:
        # Zarr format 2 keeps consolidated metadata standard, so a plain ``open_zarr`` reads the
        # store without warnings, also after an interruption.
        if not self.created:
            encoding = {
                name: {"chunks": (self.chunk,) + block[name].shape[1:]}
                for name in list(block.data_vars) + ["time"]
            }
            block.to_zarr(self.path, mode="w-", encoding=encoding, zarr_format=2)
            self.created = True
        else:
            block.to_zarr(self.path, append_dim="time")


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
    observables: also record polarization, milling, leader fraction, nearest-neighbour distance
        and radius of gyration per record (default True).
    progress: show a progress bar with steps per second.
    out: path of a Zarr store (must not exist) to append the records to as the run goes; the
        returned dataset is then opened lazily from the store, so memory stays bounded. If the
        run is interrupted, the store keeps every record made so far.
    callback: ``callback(step, sim)`` is called after each record, with the live simulation.
    checkpoint_every: with ``out``, write a checkpoint of the simulation beside the store
        (``checkpoint_path(out)``) after the records up to it are committed: at the start, every
        ``checkpoint_every`` steps (at the next record), and at the end. None (the default)
        checkpoints at the first record after every 30 seconds instead; 0 writes none.
    resume: the store of an interrupted run: trim the records made after its last checkpoint,
        restore the checkpoint and run on to the run's last step. Settings left out are the run's
        own; settings given (for a dict of parameters, the fields it names) must agree with them.
        The finished store equals, record by record, that of the run never interrupted.

    The dataset has dims (time, bird), where ``time`` holds the step index of each record, and
    variables x, y, vx, vy, status, leadership_countdown, refractory_countdown, plus one variable
    over time per observable. Its attributes hold every parameter, the seed, the step count,
    ``record_every`` and ``murmurex_version``.

    Invalid or unsafe parameters, or a resume whose settings disagree with the run's, raise
    ValueError (TypeError for values of the wrong kind) before anything is written.
    """
    if checkpoint_every is not None:
        checkpoint_every = _check_count("checkpoint_every", checkpoint_every, 0)
        if checkpoint_every and out is None and resume is None:
            raise ValueError("checkpoint_every needs out: checkpoints are written beside the store")
    start_step = 0
    committed = 0
    if resume is not None:
        resumed = _prepare_resume(
            resume, out, params, seed, steps, start_conditions, record_every, observables
        )
        sim, attrs, start_step, committed = resumed.sim, resumed.attrs, resumed.step, resumed.records
        steps, record_every, observables = attrs["steps"], attrs["record_every"], resumed.observables
        out = resume
        n_birds = attrs["kN_BIRDS"]
    else:
        seed = _check_seed(0 if seed is None else seed)
        steps = _check_count("steps", 1000 if steps is None else steps, 0)
        record_every = _check_count("record_every", 1 if record_every is None else record_every, 1)
        observables = True if observables is None else observables
        if out is not None and os.path.exists(out):
            raise FileExistsError(f"{os.fspath(out)} already exists; a run never overwrites a store")
        parameters = make_parameters(params)
        check_neighbour_count(parameters)
        sim = murmurex.Simulation2d(parameters, murmurex.MT19937(seed), start_conditions)

        attrs = dict(parameters_to_dict(parameters))
        attrs.update(seed=seed, steps=steps, record_every=record_every, murmurex_version=__version__)
        n_birds = parameters.kN_BIRDS

    recorded = record_steps(steps, record_every)
    if out is None:
        block = _Block(len(recorded), n_birds, observables)
        sink = None
        checkpointer = None
    else:
        length = _block_length(n_birds, len(recorded))
        block = _Block(length, n_birds, observables)
        sink = _ZarrSink(out, length)
        sink.created = resume is not None
        checkpointer = None
        if checkpoint_every != 0:
            resumed_from = start_step if resume is not None else None
            checkpointer = _Checkpointer(out, checkpoint_every, attrs, observables, resumed_from)

    def flush() -> None:
        nonlocal committed
        if sink is not None and block.size:
            sink.write(block.dataset(attrs))
            committed += block.size
            block.clear()

    try:
        with _progress_bar(steps, progress) as bar:
            step = start_step
            if bar is not None:
                bar.update(step)
            # A resumed run's records up to its checkpoint are already in the store.
            pending = recorded[recorded > start_step] if resume is not None else recorded
            for target in pending:
                while step < target:
                    sim.update()
                    step += 1
                    if bar is not None and step % _BAR_EVERY == 0:
                        bar.update(step - bar.n)
                if bar is not None:
                    bar.update(step - bar.n)
                block.add(step, sim)
                # The last block is written after the bar closes, so its rate shows stepping only.
                if block.full and step != steps:
                    flush()
                if checkpointer is not None and step != steps and checkpointer.due(step):
                    flush()
                    checkpointer.save(sim, step, committed)
                if callback is not None:
                    callback(step, sim)
    except BaseException:
        # Keep what was recorded before the interruption; never let a failing write hide it.
        with contextlib.suppress(Exception):
            flush()
        raise
    flush()
    if checkpointer is not None:
        checkpointer.save(sim, steps, committed)

    if sink is None:
        return block.dataset(attrs)
    return open_run(sink.path)


def open_run(path: str | os.PathLike[str]) -> xr.Dataset:
    """Open a recorded run lazily: values are read from the store only when indexed or loaded."""
    # Without dask chunks, indexing reads just the chunks it touches and needs no scheduler.
    dataset: xr.Dataset = xr.open_zarr(os.fspath(path), chunks=None)
    return dataset


# --- Checkpoints of recorded runs --------------------------------------------------------------

# Wall time between automatic checkpoints: a killed run loses at most about this much work.
_CHECKPOINT_SECONDS = 30.0
_clock = time.monotonic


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
        resumed_from: int | None,
    ) -> None:
        self.path = checkpoint_path(store)
        self.every = every
        self.metadata = {"run": dict(attrs), "observables": observables}
        # A fresh run checkpoints its start, so any interruption can be resumed.
        self.last_step = resumed_from
        self.last_time = _clock()
        # Temporary files of a save that a kill cut short.
        prefix = f".{self.path.name}."
        for stale in self.path.parent.iterdir():
            if stale.name.startswith(prefix) and stale.name.endswith(".tmp"):
                with contextlib.suppress(OSError):
                    stale.unlink()

    def due(self, step: int) -> bool:
        if self.last_step is None:
            return True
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
    and trim the records made after the checkpoint from the store."""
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
    if run_attrs.get("murmurex_version") != __version__:
        raise ValueError(
            f"cannot resume {name}: it was run by murmurex {run_attrs.get('murmurex_version')}, "
            f"this is {__version__}; only the same version continues it bit for bit"
        )
    _trim_store(name, records, step, run_attrs)
    return _Resumed(sim, dict(run_attrs), bool(saved_observables), step, records)


def _same(a: object, b: object) -> bool:
    # NaN parameters are legal and equal to themselves here.
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def _trim_store(store: str, records: int, step: int, run_attrs: Mapping[str, Any]) -> None:
    """Cut every time-indexed array of the store back to the ``records`` committed before the
    checkpoint; later records (and any half-written append) are redone by the resumed run."""
    import zarr

    # Each array's own metadata, not the consolidated copy, which an interrupted append may
    # have left behind the arrays.
    group = zarr.open_group(store, mode="r+", use_consolidated=False)
    stored_attrs = dict(group.attrs)
    mismatched = [k for k, v in run_attrs.items() if not _same(stored_attrs.get(k), v)]
    if mismatched:
        raise ValueError(
            f"cannot resume {store}: its checkpoint belongs to another run ({mismatched[0]} differs)"
        )
    time_array: Any = group["time"]
    held = time_array.shape[0]
    if held < records or int(time_array[records - 1]) != step:
        raise ValueError(
            f"cannot resume {store}: it holds {held} records, not the {records} up to step {step} "
            "that its checkpoint follows"
        )
    for _, array in group.arrays():
        dims: Any = array.attrs.get("_ARRAY_DIMENSIONS")
        if dims and dims[0] == "time" and array.shape[0] != records:
            array.resize((records, *array.shape[1:]))
    zarr.consolidate_metadata(store)
