"""What the analyses of a recorded run require of its dataset, checked once for all of them.

A recorded run (``murmurex_lab.run``, ``open_run``) holds per-bird variables over dims
(time, bird) and the run's parameters in its attrs. A dataset built or edited by hand may lack
a variable, hold it transposed or with an extra dim, or carry a parameter no run could have; each
of these is refused here in one line naming the input, before any work starts.
"""

from __future__ import annotations

import math
from collections.abc import Iterable

import numpy as np
import xarray as xr

DIMS: tuple[str, str] = ("time", "bird")


def check_recorded(ds: object, variables: Iterable[str], caller: str) -> xr.Dataset:
    """``ds`` as a recorded run whose ``variables`` are (time, bird) arrays of numbers over
    increasing integer steps; TypeError or ValueError naming what is wrong otherwise."""
    if not isinstance(ds, xr.Dataset):
        raise TypeError(f"{caller} needs a recorded run as an xarray.Dataset, got "
                        f"{type(ds).__name__}")
    names = list(variables)
    missing = [name for name in names if name not in ds]
    if missing:
        raise ValueError(f"{caller} needs a recorded run with {', '.join(names)}; missing "
                         f"{', '.join(missing)}")
    for name in names:
        dims = ds[name].dims
        if dims != DIMS:
            hint = " (ds.transpose('time', 'bird') restores it)" \
                if sorted(map(str, dims)) == sorted(DIMS) else ""
            raise ValueError(f"{caller} needs {name} over dims (time, bird), got "
                             f"{tuple(map(str, dims))}{hint}")
        if not np.issubdtype(ds[name].dtype, np.number) or \
                np.issubdtype(ds[name].dtype, np.complexfloating):
            raise TypeError(f"{caller} needs {name} as real numbers, got dtype {ds[name].dtype}")
    time = np.asarray(ds["time"].values)
    if not np.issubdtype(time.dtype, np.integer):
        raise ValueError(f"{caller} needs the time coordinate as integer steps, got dtype "
                         f"{time.dtype}")
    if len(time) > 1 and not np.all(np.diff(time) > 0):
        raise ValueError(f"{caller} needs increasing steps in the time coordinate")
    return ds


def parameter(ds: xr.Dataset, name: str, caller: str, *, positive: bool = False,
              default: float | None = None) -> float:
    """The run's parameter ``name`` from ``ds.attrs`` as a finite float (> 0 with positive)."""
    if name not in ds.attrs:
        if default is None:
            raise ValueError(f"{caller} needs the run's parameter {name} in ds.attrs")
        return float(default)
    raw = ds.attrs[name]
    try:
        value = float(raw)
    except (TypeError, ValueError):
        raise ValueError(f"{caller} needs {name} as a number, got {raw!r}") from None
    if not math.isfinite(value) or (positive and not value > 0):
        need = "a finite number > 0" if positive else "a finite number"
        raise ValueError(f"{caller} needs {name} as {need}, got {raw!r}")
    return value


def check_finite(ds: xr.Dataset, variables: Iterable[str], caller: str) -> None:
    """ValueError naming the first of ``variables`` (time, bird) holding a NaN or an infinity,
    and where: no step of a run writes one, and each would pass silently into the results."""
    time = np.asarray(ds["time"].values)
    for name in variables:
        bad = ~np.isfinite(np.asarray(ds[name].values, dtype=np.float64))
        if bad.any():
            t, b = (int(k) for k in np.argwhere(bad)[0])
            raise ValueError(f"{caller} needs finite {name}, got "
                             f"{float(ds[name].values[t, b])!r} for bird {b} at step "
                             f"{int(time[t])}")


def check_labels(labels: object, shape: tuple[int, ...]) -> np.ndarray:
    """Given group labels as an int64 array of ``shape`` (time, bird): integers >= 0, as
    ``group_labels`` gives them."""
    array = np.asarray(labels)
    if array.shape != shape:
        raise ValueError(f"labels must have shape {shape} (time, bird), got {array.shape}")
    if not np.issubdtype(array.dtype, np.integer):
        raise TypeError(f"labels must be integers, got dtype {array.dtype}")
    if array.size and array.min() < 0:
        raise ValueError(f"labels must be >= 0, got {int(array.min())}")
    return array.astype(np.int64)
