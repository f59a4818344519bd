"""What a run directory's tables hold: the observables over time (``observables.csv``), the
run's provenance with what it recorded (``run.json``), the velocity correlation C(r) of the last
record (``correlation.csv``) and every turn to leader and back (``leadership.csv``).

Each is written whole or not at all. ``run.json`` carries the checksum of its own content and the
size and checksum of every table beside it (``outputs``), so a table is reused only while it is
the one that was written."""

from __future__ import annotations

import csv
from collections.abc import Iterable, Iterator
from pathlib import Path
from typing import Any, TextIO

import numpy as np
import pandas as pd
import xarray as xr

from ..analysis.correlation import correlation
from ..analysis.leadership import leadership_events
from ..core.observables import (
    OBSERVABLES,
    RECORDED_OBSERVABLES,
    observe_arrays,
)
from ..storage.durable import (
    file_digest,
    read_checked_json,
    write_json_atomically,
    write_text_atomically,
)
from ..storage.layout import CORRELATION_CSV, LEADERSHIP_CSV, OBSERVABLES_CSV
from .block import correlation_due, frame_correlation_length, run_correlation_every

# Frames read from a store at a time: whole chunks stay cheap to decode, memory stays bounded.
_READ_BLOCK = 256


def recorded_blocks(ds: xr.Dataset, names: tuple[str, ...], times: np.ndarray | None = None) -> Iterator[
    dict[str, np.ndarray]
]:
    """Yield the given variables as NumPy arrays, a block of records at a time."""
    indices = np.arange(ds.sizes["time"]) if times is None else times
    for start in range(0, len(indices), _READ_BLOCK):
        part = ds[list(names)].isel(time=indices[start : start + _READ_BLOCK])
        yield {name: np.asarray(part[name].values) for name in names}


def observables_over_time(ds: xr.Dataset) -> dict[str, np.ndarray]:
    """The recorded observables of ``ds`` (``RECORDED_OBSERVABLES``), computed from its frames
    when they were not recorded; the correlation length then at the records a run samples."""
    stored = {name: np.asarray(ds[name].values) for name in RECORDED_OBSERVABLES if name in ds}
    if not all(name in stored for name in OBSERVABLES):
        stored = {name: v for name, v in stored.items() if name not in OBSERVABLES}
    if len(stored) == len(RECORDED_OBSERVABLES):
        return stored
    n_birds = ds.sizes["bird"]
    record_every = int(ds.attrs.get("record_every", 1))
    every = run_correlation_every(ds.attrs, n_birds)
    steps = int(ds.attrs["steps"]) if "steps" in ds.attrs else None
    parts: dict[str, list[np.ndarray]] = {
        name: [] for name in RECORDED_OBSERVABLES if name not in stored}
    for block in recorded_blocks(ds, ("time", "x", "y", "vx", "vy", "status")):
        positions = np.stack([block["x"], block["y"]], axis=-1)
        velocities = np.stack([block["vx"], block["vy"]], axis=-1)
        if "polarization" in parts:
            for name, values in observe_arrays(positions, velocities, block["status"]).items():
                parts[name].append(np.atleast_1d(values))
        if "correlation_length" in parts:
            parts["correlation_length"].append(np.array([
                frame_correlation_length(p, v)
                if correlation_due(int(step), every, record_every, steps) else np.nan
                for step, p, v in zip(block["time"], positions, velocities, strict=True)
            ]))
    computed = {name: np.concatenate(v) if v else np.empty(0) for name, v in parts.items()}
    return {name: stored[name] if name in stored else computed[name]
            for name in RECORDED_OBSERVABLES}


def last_correlation(ds: xr.Dataset) -> xr.Dataset:
    """C(r) of the last record of ``ds`` (as ``murmurex_lab.correlation`` returns it), with the
    record's step in its ``step`` attribute."""
    last = ds[["x", "y", "vx", "vy"]].isel(time=-1)
    positions = np.stack([last["x"].values, last["y"].values], axis=-1)
    velocities = np.stack([last["vx"].values, last["vy"].values], axis=-1)
    c = correlation(positions, velocities)
    c.attrs["step"] = int(ds["time"].values[-1])
    return c


def with_last_correlation(ds: xr.Dataset) -> xr.Dataset:
    """``ds`` with the C(r) of its last record as ``correlation`` over dim ``distance_bin``
    (coords ``r``, ``r_lower``, ``r_upper``; ``correlation_pairs``): nothing added when the run
    has no record or fewer than two birds at distinct points."""
    if ds.sizes.get("time", 0) == 0 or ds.sizes.get("bird", 0) < 2:
        return ds
    try:
        c = last_correlation(ds)
    except ValueError:
        return ds
    c = c.rename({"bin": "distance_bin", "C": "correlation", "pairs": "correlation_pairs"})
    c["correlation"].attrs.update(
        description="connected velocity correlation C(r) of the last record",
        step=c.attrs["step"],
    )
    return ds.assign({"correlation": c["correlation"],
                      "correlation_pairs": c["correlation_pairs"]})


def write_correlation_csv(ds: xr.Dataset, path: Path) -> bool:
    """C(r) of the last record as a table r_lower, r_upper, r, C, pairs; False when undefined."""
    if ds.sizes.get("time", 0) == 0 or ds.sizes.get("bird", 0) < 2:
        return False
    try:
        c = last_correlation(ds)
    except ValueError:
        return False
    table = pd.DataFrame({"r_lower": c["r_lower"].values, "r_upper": c["r_upper"].values,
                          "r": c["r"].values, "C": c["C"].values, "pairs": c["pairs"].values})
    write_text_atomically(path, lambda handle: table.to_csv(handle, index=False,
                                                            float_format="%.17g"))
    return True


def write_leadership_csv(ds: xr.Dataset, path: Path) -> int:
    """Every turn to leader and back (``murmurex_lab.leadership_events``); returns how many."""
    events = leadership_events(ds)
    write_text_atomically(path, lambda handle: events.to_csv(handle, index=False))
    return len(events)


def write_observables_csv(ds: Any, path: Path) -> None:
    values = observables_over_time(ds)
    steps = ds["time"].values

    def write(handle: TextIO) -> None:
        writer = csv.writer(handle)
        writer.writerow(["step", *values])
        for i, step in enumerate(steps):
            writer.writerow([int(step), *(repr(float(column[i])) for column in values.values())])

    write_text_atomically(path, write)


# The tables of a run directory that run.json vouches for.
TABLES = (OBSERVABLES_CSV, LEADERSHIP_CSV, CORRELATION_CSV)


def write_run_json(ds: Any, path: Path, complete: bool, wall_time: float | None = None,
                   outputs: Iterable[str] = (OBSERVABLES_CSV,),
                   kept: dict[str, Any] | None = None, threads: int | None = None) -> None:
    """The run's provenance and what it recorded, as readable JSON beside its tables, with the
    size and checksum of each of ``outputs`` (tables of ``ds`` just written) there is beside it,
    and the worker threads of its steps (``threads``), which the store leaves out: its records
    are the same for any number. ``kept``, the content of an earlier run.json of the same run,
    keeps what it said (the wall time, the threads, whether it was complete)."""
    times = ds["time"].values
    record = dict(ds.attrs)
    record.update(
        observables=list(RECORDED_OBSERVABLES),
        correlation_every=run_correlation_every(ds.attrs, ds.sizes["bird"]),
        records=int(len(times)),
        last_recorded_step=int(times[-1]) if len(times) else None,
        complete=complete,
    )
    if wall_time is not None:
        record["wall_time_s"] = round(wall_time, 3)
    if threads is not None:
        record["threads"] = threads
    if kept is not None:
        record.update({key: kept[key] for key in ("complete", "wall_time_s", "threads")
                       if key in kept})
    record["outputs"] = {name: file_digest(path.parent / name) for name in outputs
                         if (path.parent / name).is_file()}
    write_json_atomically(path, record, default=_plain_json)


def read_run_json(path: Path, ds: Any) -> tuple[dict[str, Any], str | None]:
    """What ``write_run_json`` wrote of the run ``ds``, and why it cannot be used (None if it
    can): unreadable, altered, or describing other records than those of ``ds``."""
    record, problem = read_checked_json(path)
    if problem is not None:
        return record, problem
    if not isinstance(record.get("outputs"), dict):
        return record, "it lists no outputs"
    times = ds["time"].values
    if (record.get("records"), record.get("last_recorded_step")) != (
            len(times), int(times[-1]) if len(times) else None):
        return record, "it describes other records than the store holds"
    return record, None


def verified_tables(directory: Path, record: dict[str, Any]) -> list[str]:
    """The tables in ``directory`` that are the ones ``record`` (a checked run.json) lists: the
    same size and checksum. Any other is cut short, altered or unknown, and is to be rewritten."""
    listed = record.get("outputs", {})
    verified = []
    for name in TABLES:
        try:
            matches = (directory / name).is_file() and file_digest(directory / name) == listed.get(name)
        except OSError:
            matches = False
        if matches:
            verified.append(name)
    return verified


def _plain_json(value: Any) -> Any:
    # NumPy scalars and arrays from a store's attributes.
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"cannot write {type(value).__name__} to JSON")
