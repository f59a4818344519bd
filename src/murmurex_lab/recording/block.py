"""Records buffered between two writes, taken from the live simulation."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import xarray as xr

import murmurex

from .._native import record_block
from ..core.fields import DESCRIPTIONS, FRAME_VARIABLES, RECORD_DTYPES
from ..analysis.correlation import correlation_length
from ..core.observables import RECORDED_OBSERVABLES, correlation_every, observe_arrays


class NonFiniteState(ValueError):
    """A recorded state holds an infinite or NaN value, or one so large that measuring it
    overflows; the records before it are kept."""

    def __init__(self, step: int, where: str, what: str = "is not finite") -> None:
        super().__init__(f"the state {what} at step {step} ({where})")
        self.step = step


# Past this size a position or velocity is a flock that has blown up, and the measures overflow:
# C(r) takes the cube of distances, which must stay below the largest double (about 1.8e308).
MEASURABLE_LIMIT = 1e100


def check_finite(step: int, sim: murmurex.Simulation2d) -> None:
    # The engine steps non-finite states on, and the observables cannot measure them.
    for columns, names in ((sim.states, FRAME_VARIABLES[:5]), (sim.timers, FRAME_VARIABLES[5:])):
        finite = np.isfinite(columns)
        if not finite.all():
            bird, column = (int(i) for i in np.argwhere(~finite)[0])
            value = columns[bird, column]
            raise NonFiniteState(step, f"{names[column]} of bird {bird} is {value}")
    motion = sim.states[:, 0:4]
    huge = np.abs(motion) > MEASURABLE_LIMIT
    if huge.any():
        bird, column = (int(i) for i in np.argwhere(huge)[0])
        raise NonFiniteState(step, f"{FRAME_VARIABLES[column]} of bird {bird} is "
                             f"{motion[bird, column]:.3g}, past {MEASURABLE_LIMIT:.0e}",
                             what="overflowed")


def _bad_state(step: int, sim: murmurex.Simulation2d, bird: int, variable: int,
               overflowed: bool) -> NonFiniteState:
    """The error check_finite raises for the state the native loop stopped at."""
    value = (sim.states[bird, variable] if variable < 5 else sim.timers[bird, variable - 5])
    name = FRAME_VARIABLES[variable]
    if overflowed:
        return NonFiniteState(step, f"{name} of bird {bird} is {value:.3g}, past "
                              f"{MEASURABLE_LIMIT:.0e}", what="overflowed")
    return NonFiniteState(step, f"{name} of bird {bird} is {value}")


def correlation_due(step: int, n_birds: int, record_every: int, steps: int | None) -> bool:
    """Whether the record at ``step`` carries the correlation length: every
    ``correlation_every(N)``-th record (the records at multiples of K · record_every steps) and the
    run's last. Decided by the step alone, so a resumed run samples the records it would have."""
    return step % (correlation_every(n_birds) * record_every) == 0 or step == steps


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
                 record_every: int = 1, steps: int | None = None) -> None:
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
        self.size = 0
        # Fewer rows than the capacity when the block continues a chunk begun before.
        self.limit = capacity
        # The step the simulation stood at when record_to last returned or raised.
        self.step_at = 0
        self._progress = np.zeros(4, dtype=np.int64)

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
            n_birds = len(states)
            self.observables["correlation_length"][i] = (
                frame_correlation_length(states[:, 0:2], states[:, 2:4])
                if correlation_due(step, n_birds, self.record_every, self.steps) else np.nan
            )
        self.size += 1

    def record_to(self, sim: murmurex.Simulation2d, step: int, targets: np.ndarray,
                  threads: int = 1) -> int:
        """Step ``sim`` (at ``step``) to each of ``targets`` in turn and record it there, until the
        targets are done or the block is full; the step the simulation is at afterwards.

        The stepping and the measures run in C++ with the interpreter lock released. However the
        call ends (a signal handler's exception at a whole step, a NonFiniteState), ``size`` and
        ``step_at`` name what is done: the rows before ``size`` are complete records.
        """
        targets = np.ascontiguousarray(targets, dtype=np.int64)
        n_birds = self.frames["x"].shape[1]
        every = correlation_every(n_birds) * self.record_every
        due = (targets % every == 0) | (targets == (-1 if self.steps is None else self.steps))
        progress = self._progress
        progress[:] = (self.size, step, -1, -1)
        limit = self.limit
        frames = tuple(self.frames[name][:limit] for name in FRAME_VARIABLES)
        observables = (tuple(self.observables[name][:limit] for name in RECORDED_OBSERVABLES)
                       if self.observables else None)
        try:
            end = record_block(sim, targets, due, self.time[:limit], frames, observables,
                               progress, threads)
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

    @property
    def last_step(self) -> int:
        return int(self.time[self.size - 1])

    def clear(self) -> None:
        self.size = 0
        self.limit = len(self.time)
