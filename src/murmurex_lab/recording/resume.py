"""Resuming an interrupted run: its checkpoint restored, its settings checked against the ones
given, its store verified and trimmed back to the records the checkpoint follows."""

from __future__ import annotations

import os
from collections.abc import Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt

import murmurex

from ..core.fields import FRAME_VARIABLES
from ..core.observables import OBSERVABLES, RECORDED_OBSERVABLES
from ..core.parameters import FIELDS, check_run_settings, make_parameters, parameters_to_dict
from ..core.provenance import package_version
from ..storage.checkpoint import load_checkpoint, ring_position
from ..storage.layout import checkpoint_path
from ..storage.zarr_store import ZarrSink, along_time, local_store, lock_for_writing, verify_store
from .interrupts import interrupt_guard
from .resources import check_count, check_seed, record_count, record_target

# Provenance of one start of a run, not of what it computes: a resumed run keeps the first start's.
_PER_START = ("started_utc", "command_line")


class Resumed(NamedTuple):
    sim: murmurex.Simulation2d
    attrs: dict[str, Any]
    observables: bool
    step: int
    records: int
    dropped: int
    lock_fd: int


def prepare_resume(
    store: str | os.PathLike[str],
    out: str | os.PathLike[str] | None,
    params: murmurex.Parameters | Mapping[str, object] | None,
    seed: int | None,
    steps: int | None,
    start_conditions: npt.ArrayLike | None,
    record_every: int | None,
    observables: bool | None,
) -> Resumed:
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
    run_attrs, saved_observables, records, step = _checked_checkpoint(path, sim, step, metadata)

    given: list[tuple[str, object]] = []
    if isinstance(params, murmurex.Parameters):
        given += parameters_to_dict(params).items()
    elif params is not None:
        # A mapping names the fields to compare; make_parameters checks names and kinds.
        checked = parameters_to_dict(make_parameters(params))
        given += [(str(field), checked[str(field)]) for field in params]
    if seed is not None:
        given.append(("seed", check_seed(seed)))
    if steps is not None:
        given.append(("steps", check_count("steps", steps, 0)))
    if record_every is not None:
        given.append(("record_every", check_count("record_every", record_every, 1)))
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
    if not Path(store).is_dir():
        raise FileNotFoundError(f"cannot resume {name}: the store is missing")
    lock_fd = lock_for_writing(Path(store))
    try:
        held = verify_store(store, records)
        _check_store_follows(path, name, sim, step, records, run_attrs, saved_observables)
        # Only the trim is held against signals: the checks before it change nothing.
        with interrupt_guard().writing():
            ZarrSink(store, 1).trim(records, held)
    except BaseException:
        os.close(lock_fd)
        raise
    return Resumed(sim, dict(run_attrs), bool(saved_observables), step, records, held - records,
                    lock_fd)


def _same(a: object, b: object) -> bool:
    # NaN parameters are legal and equal to themselves here.
    if isinstance(a, float) and isinstance(b, float) and a != a and b != b:
        return True
    return a == b


def _checked_checkpoint(
    path: Path, sim: murmurex.Simulation2d, step: int | None, metadata: Mapping[str, Any]
) -> tuple[dict[str, Any], bool, int, int]:
    """The run's attributes, whether it records observables, how many records its checkpoint
    follows and its step, each checked for its type and range (and computed with, never counted out: a
    checkpoint may claim 10^15 steps) before anything uses it."""

    def refused(problem: str) -> ValueError:
        return ValueError(f"{path} {problem}")

    run_attrs, observables, records = (metadata.get(k) for k in ("run", "observables", "records"))
    if not (isinstance(run_attrs, dict) and isinstance(run_attrs.get("murmurex_version"), str)):
        raise refused("is not the checkpoint of a recorded run")
    try:
        check_run_settings(run_attrs)
    except (TypeError, ValueError) as exc:
        raise refused(f"holds settings no run has: {exc}") from None
    if type(observables) is not bool:
        raise refused(f"says observables = {observables!r}, neither true nor false")
    if type(step) is not int or type(records) is not int or records < 0:
        raise refused(f"holds step {step!r} and records {records!r}, not whole numbers")
    steps, every = run_attrs["steps"], run_attrs["record_every"]
    total = record_count(steps, every)
    if records > total:
        raise refused(f"follows {records} records; its run makes {total}")
    # The checkpoint lies between its last record and the next one.
    low = record_target(records - 1, steps, every) if records else 0
    high = record_target(records, steps, every) if records < total else steps
    if not low <= step <= high:
        raise refused(f"is at step {step}, not between the steps {low} and {high} of the "
                      f"records around it")
    slot, ring = ring_position(path)
    if sim.states.shape[0] != run_attrs["kN_BIRDS"] or ring != run_attrs["kBUFFER_CYCLES"] + 1:
        raise refused("holds a simulation of other parameters than its run's")
    # A run's simulation is made at its step 0; a recording of the view starts at the view's
    # step, from a simulation the view may have made since, so there the ring says nothing.
    if "first_step" not in run_attrs and step % ring != slot:
        raise refused(f"is at step {step}, where its simulation's delay ring cannot stand at "
                      f"slot {slot} of {ring}")
    return run_attrs, observables, records, step


def _check_store_follows(
    path: Path, store: str, sim: murmurex.Simulation2d, step: int, records: int,
    run_attrs: Mapping[str, Any], observables: bool,
) -> None:
    """Refuse a (verified) store that is not the one the checkpoint follows: other attributes,
    other arrays than the run writes, record times off the run's schedule, or a last record
    other than the checkpoint's state when the checkpoint was taken at it."""
    import zarr

    group = zarr.open_group(local_store(store, read_only=True), mode="r", use_consolidated=True)
    stored_attrs = dict(group.attrs)
    mismatched = [
        k for k, v in run_attrs.items() if k not in _PER_START and not _same(stored_attrs.get(k), v)
    ]
    if mismatched:
        raise ValueError(
            f"cannot resume {store}: its checkpoint belongs to another run ({mismatched[0]} differs)"
        )
    timed = {name for name, array in group.arrays() if along_time(array)}
    written = {"time", *FRAME_VARIABLES, *(RECORDED_OBSERVABLES if observables else ())}
    # Stores of earlier versions lack the observables added since; the resumed run skips those.
    if not timed <= written or (observables and not set(OBSERVABLES) <= timed):
        raise ValueError(f"{path} says observables = {str(observables).lower()}, which the arrays "
                         f"of {store} contradict")
    steps, every = run_attrs["steps"], run_attrs["record_every"]
    regular = min(records, steps // every + 1)
    expected = np.arange(regular, dtype=np.int64) * every
    if records > regular:
        expected = np.append(expected, steps)
    times = np.asarray(group["time"][:records])
    if not np.array_equal(times, expected):
        i = int(np.flatnonzero(times != expected)[0])
        raise ValueError(f"{path} does not follow the records of {store}: record {i} is at step "
                         f"{times[i]}, the run's schedule puts it at {expected[i]}")
    if records and step == expected[-1]:
        states, timers = sim.states, sim.timers
        columns = [states[:, i] for i in range(5)] + [timers[:, 0], timers[:, 1]]
        for variable, column in zip(FRAME_VARIABLES, columns, strict=True):
            if not np.array_equal(np.asarray(group[variable][records - 1]), column):
                raise ValueError(f"{path} does not follow the records of {store}: its simulation "
                                 f"is not the state recorded at step {step}")
