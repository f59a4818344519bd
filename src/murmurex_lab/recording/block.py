"""Records buffered between two writes, taken from the live simulation."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import xarray as xr

import murmurex

from .._native import record_block
from ..core.fields import DESCRIPTIONS, FRAME_VARIABLES, RECORD_DTYPES
from ..analysis.correlation import correlation_length, default_threads
from ..core.observables import RECORDED_OBSERVABLES
from ..core.observables import correlation_every as _correlation_every


class NonFiniteState(ValueError):
    """A recorded state holds an infinite or NaN value, or one so large that measuring it
    overflows; the records before it are kept."""

    def __init__(self, step: int, where: str, what: str = "is not finite") -> None:
        super().__init__(f"the state {what} at step {step} ({where})")
        self.step = step


# Past this size a position or velocity is a flock that has blown up, and the measures overflow:
# C(r) takes the cube of distances, which must stay below the largest double (about 1.8e308).
# The native loop checks against its own copy of the limit (kMeasurableLimit).
MEASURABLE_LIMIT = 1e100


def _bad_state(step: int, sim: murmurex.Simulation2d, bird: int, variable: int,
               overflowed: bool) -> NonFiniteState:
    """The error for the state the native loop stopped at: the first bird and variable, in the
    order a record stores them, that is not finite (states before timers), else the first
    position or velocity past MEASURABLE_LIMIT. The engine steps such states on; the observables
    cannot measure them."""
    value = (sim.states[bird, variable] if variable < 5 else sim.timers[bird, variable - 5])
    name = FRAME_VARIABLES[variable]
    if overflowed:
        return NonFiniteState(step, f"{name} of bird {bird} is {value:.3g}, past "
                              f"{MEASURABLE_LIMIT:.0e}", what="overflowed")
    return NonFiniteState(step, f"{name} of bird {bird} is {value}")


def run_correlation_every(attrs: Mapping[str, Any], n_birds: int) -> int:
    """The K of a recorded run: its own ``correlation_every`` attribute, or, for a run recorded
    before runs named it, the spacing by flock size it was recorded with."""
    every = attrs.get("correlation_every")
    if isinstance(every, (int, np.integer)) and not isinstance(every, bool) and every >= 1:
        return int(every)
    return _correlation_every(n_birds)


def correlation_due(step: int, every: int, record_every: int, steps: int | None) -> bool:
    """Whether the record at ``step`` carries the correlation length: every ``every``-th record
    (K, the records at multiples of K · record_every steps) and the run's last. Decided by the
    step alone, so a resumed run samples the records it would have."""
    return step % (every * record_every) == 0 or step == steps


def frame_correlation_length(positions: np.ndarray, velocities: np.ndarray) -> float:
    """ξ of one frame; NaN where it is undefined (fewer than two birds, or most at one point)."""
    if len(positions) < 2:
        return float("nan")
    try:
        return correlation_length(positions, velocities)
    except ValueError:
        return float("nan")


class Block:
    """Records buffered between two writes; one row per record."""

    def __init__(self, capacity: int, n_birds: int, with_observables: bool, *,
                 record_every: int = 1, steps: int | None = None,
                 correlation_every: int | None = None) -> None:
        self.time = np.empty(capacity, dtype=np.int64)
        self.frames: dict[str, np.ndarray] = {
            name: np.empty((capacity, n_birds), dtype=RECORD_DTYPES.get(name, np.float64))
            for name in FRAME_VARIABLES
        }
        self.observables = (
            {name: np.empty(capacity) for name in RECORDED_OBSERVABLES} if with_observables else {}
        )
        self.record_every = record_every
        self.steps = steps
        # K of the run (``run_correlation_every``); by flock size alone when not given.
        self.correlation_every = (_correlation_every(n_birds) if correlation_every is None
                                  else correlation_every)
        # The correlation length is summed on every CPU the process may use, as C(r) is by
        # default (the same bits for any number): whole-flock pair sums cost O(N²).
        self.xi_threads = default_threads(n_birds)
        self.size = 0
        # Fewer rows than the capacity when the block continues a chunk begun before.
        self.limit = capacity
        # The step the simulation stood at when record_to last returned or raised.
        self.step_at = 0
        self._progress = np.zeros(4, dtype=np.int64)
        self._spare: tuple[np.ndarray, dict[str, np.ndarray], dict[str, np.ndarray]] | None = None

    @property
    def full(self) -> bool:
        return self.size == self.limit

    def add(self, step: int, sim: murmurex.Simulation2d) -> None:
        """Record ``sim`` as it stands, as the record of ``step``; NonFiniteState (and nothing
        recorded) for a state the observables cannot measure."""
        self.record_to(sim, step, np.array([step], dtype=np.int64))

    def record_to(self, sim: murmurex.Simulation2d, step: int, targets: np.ndarray,
                  threads: int = 1) -> int:
        """Step ``sim`` (at ``step``) to each of ``targets`` in turn and record it there, until the
        targets are done or the block is full; the step the simulation is at afterwards.

        The stepping and the measures run in C++ with the interpreter lock released. However the
        call ends (a signal handler's exception at a whole step, a NonFiniteState), ``size`` and
        ``step_at`` name what is done: the rows before ``size`` are complete records.
        """
        targets = np.ascontiguousarray(targets, dtype=np.int64)
        every = self.correlation_every * self.record_every
        due = (targets % every == 0) | (targets == (-1 if self.steps is None else self.steps))
        progress = self._progress
        progress[:] = (self.size, step, -1, -1)
        limit = self.limit
        frames = tuple(self.frames[name][:limit] for name in FRAME_VARIABLES)
        observables = (tuple(self.observables[name][:limit] for name in RECORDED_OBSERVABLES)
                       if self.observables else None)
        try:
            end = record_block(sim, targets, due, self.time[:limit], frames, observables,
                               progress, threads, xi_threads=self.xi_threads)
        finally:
            self.size = int(progress[0])
            self.step_at = int(progress[1])
        if end in ("nonfinite", "overflowed"):
            raise _bad_state(self.step_at, sim, int(progress[2]), int(progress[3]),
                             end == "overflowed")
        return self.step_at

    def dataset(self, attrs: Mapping[str, Any]) -> xr.Dataset:
        n = self.size
        data_vars: dict[str, Any] = {
            name: (("time", "bird"), values[:n], {"description": DESCRIPTIONS[name]})
            for name, values in self.frames.items()
        }
        for name, values in self.observables.items():
            data_vars[name] = (("time",), values[:n], {"description": DESCRIPTIONS[name]})
        n_birds = next(iter(self.frames.values())).shape[1]
        coords = {"time": self.time[:n], "bird": np.arange(n_birds, dtype=np.int64)}
        return xr.Dataset(data_vars, coords=coords, attrs=dict(attrs))

    def detach(self) -> Block:
        """The records taken so far, as a block of their own that a writer thread may read while
        this one takes the next records into a second set of arrays. The detached block's arrays
        become that second set at the next ``detach``: its write must be done by then."""
        taken = Block.__new__(Block)
        taken.__dict__.update(self.__dict__)
        spare = self._spare
        if spare is None:
            spare = (np.empty_like(self.time),
                     {name: np.empty_like(values) for name, values in self.frames.items()},
                     {name: np.empty_like(values) for name, values in self.observables.items()})
        self.time, self.frames, self.observables = spare
        self._spare = (taken.time, taken.frames, taken.observables)
        self._progress = np.zeros(4, dtype=np.int64)
        self.clear()
        return taken

    @property
    def last_step(self) -> int:
        return int(self.time[self.size - 1])

    def clear(self) -> None:
        self.size = 0
        self.limit = len(self.time)
