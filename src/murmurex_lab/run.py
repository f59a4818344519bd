"""Run one simulation, record its frames and observables, in memory or appended to a Zarr store."""

from __future__ import annotations

import contextlib
import os
from collections.abc import Callable, Mapping
from typing import Any

import numpy as np
import numpy.typing as npt
import xarray as xr

import murmurex

from .about import provenance
from .observables import GROUP_DISTANCE_FACTOR, OBSERVABLES, observe_arrays
from .params import check_neighbour_count, make_parameters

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
        self.frames = {
            name: np.empty((capacity, n_birds), dtype=_DTYPES.get(name, np.float64))
            for name in FRAME_VARIABLES
        }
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
    seed: int = 0,
    steps: int = 1000,
    start_conditions: npt.ArrayLike | None = None,
    record_every: int = 1,
    observables: bool = True,
    progress: bool = True,
    out: str | os.PathLike[str] | None = None,
    callback: Callback | None = None,
) -> xr.Dataset:
    """Run a flock for ``steps`` steps and return its recorded trajectory as an ``xarray.Dataset``.

    params: a ``murmurex.Parameters``, a dict of field names to values, or None for the defaults.
    seed: the 32-bit seed of the simulation's ``MT19937``.
    start_conditions: optional N × 4 array of x, y, vx, vy; random placement when None.
    record_every: record the start state, every ``record_every``-th step, and the last step.
    observables: also record polarization, milling, leader fraction, nearest-neighbour distance,
        radius of gyration, group count and largest group's fraction per record.
    progress: show a progress bar with steps per second.
    out: path of a Zarr store (must not exist) to append the records to as the run goes; the
        returned dataset is then opened lazily from the store, so memory stays bounded. If the
        run is interrupted, the store keeps every record made so far.
    callback: ``callback(step, sim)`` is called after each record, with the live simulation.

    The dataset has dims (time, bird), where ``time`` holds the step index of each record, and
    variables x, y, vx, vy, status, leadership_countdown, refractory_countdown, plus one variable
    over time per observable; ``status`` is int8. Its attributes hold the provenance record
    (``murmurex_lab.provenance``: versions, build, platform, command line, start time, the seed
    and every parameter), the step count and ``record_every``.

    Invalid or unsafe parameters raise ValueError (TypeError for values of the wrong kind)
    before anything is written.
    """
    steps = _check_count("steps", steps, 0)
    record_every = _check_count("record_every", record_every, 1)
    seed = _check_seed(seed)
    if out is not None and os.path.exists(out):
        raise FileExistsError(f"{os.fspath(out)} already exists; a run never overwrites a store")
    parameters = make_parameters(params)
    check_neighbour_count(parameters)
    sim = murmurex.Simulation2d(parameters, murmurex.MT19937(seed), start_conditions)

    attrs: dict[str, Any] = provenance(parameters, seed)
    attrs.update(steps=steps, record_every=record_every)

    recorded = record_steps(steps, record_every)
    n_birds = parameters.kN_BIRDS
    if out is None:
        block = _Block(len(recorded), n_birds, observables)
        sink = None
    else:
        length = _block_length(n_birds, len(recorded))
        block = _Block(length, n_birds, observables)
        sink = _ZarrSink(out, length)

    def flush() -> None:
        if sink is not None and block.size:
            sink.write(block.dataset(attrs))
            block.clear()

    try:
        with _progress_bar(steps, progress) as bar:
            step = 0
            for target in recorded:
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
                if callback is not None:
                    callback(step, sim)
    except BaseException:
        # Keep what was recorded before the interruption; never let a failing write hide it.
        with contextlib.suppress(Exception):
            flush()
        raise
    flush()

    if sink is None:
        return block.dataset(attrs)
    return open_run(sink.path)


def open_run(path: str | os.PathLike[str]) -> xr.Dataset:
    """Open a recorded run lazily: values are read from the store only when indexed or loaded."""
    # Without dask chunks, indexing reads just the chunks it touches and needs no scheduler.
    dataset: xr.Dataset = xr.open_zarr(os.fspath(path), chunks=None)
    return dataset
