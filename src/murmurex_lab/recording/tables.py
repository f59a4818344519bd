"""What a run directory's tables hold: the observables over time (``observables.csv``) and the
run's provenance with what it recorded (``run.json``)."""

from __future__ import annotations

import csv
import json
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import xarray as xr

from ..core.observables import OBSERVABLES, observe_arrays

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
    """The recorded observables of ``ds``, computed from its frames when they were not recorded."""
    if all(name in ds for name in OBSERVABLES):
        return {name: np.asarray(ds[name].values) for name in OBSERVABLES}
    parts: dict[str, list[np.ndarray]] = {name: [] for name in OBSERVABLES}
    for block in recorded_blocks(ds, ("x", "y", "vx", "vy", "status")):
        positions = np.stack([block["x"], block["y"]], axis=-1)
        velocities = np.stack([block["vx"], block["vy"]], axis=-1)
        for name, values in observe_arrays(positions, velocities, block["status"]).items():
            parts[name].append(np.atleast_1d(values))
    return {name: np.concatenate(values) for name, values in parts.items()}


def write_observables_csv(ds: Any, path: Path) -> None:
    values = observables_over_time(ds)
    steps = ds["time"].values
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["step", *values])
        for i, step in enumerate(steps):
            writer.writerow([int(step), *(repr(float(column[i])) for column in values.values())])


def write_run_json(ds: Any, path: Path, complete: bool, wall_time: float | None = None) -> None:
    """The run's provenance and what it recorded, as readable JSON beside its table."""
    times = ds["time"].values
    record = dict(ds.attrs)
    record.update(
        records=int(len(times)),
        last_recorded_step=int(times[-1]) if len(times) else None,
        complete=complete,
    )
    if wall_time is not None:
        record["wall_time_s"] = round(wall_time, 3)
    path.write_text(json.dumps(record, indent=1, default=_plain_json) + "\n")


def _plain_json(value: Any) -> Any:
    # NumPy scalars and arrays from a store's attributes.
    if hasattr(value, "tolist"):
        return value.tolist()
    raise TypeError(f"cannot write {type(value).__name__} to JSON")
