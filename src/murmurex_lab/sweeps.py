"""A sweep as the library offers it: the runs of an ensemble and, with ``out``, the figure that
summarises them. The one place where computation meets its picture, above both."""

from __future__ import annotations

import functools
import os
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import xarray as xr

import murmurex

from .ensembles.ensemble import run_ensemble


def sweep(
    grid: Mapping[str, Sequence[int | float]],
    seeds: Iterable[int],
    steps: int,
    *,
    params: murmurex.Parameters | Mapping[str, int | float] | None = None,
    burn_in: int = 0,
    record_every: int = 10,
    client: Any = None,
    address: str | None = None,
    out: str | os.PathLike[str] | None = None,
    progress: bool = True,
    force: bool = False,
    style: str = "paper",
    density: float | None = None,
) -> xr.Dataset:
    """Run every (grid point, seed) pair and return the summaries as an ``xarray.Dataset``.

    ``grid`` maps field names to lists of values; the runs cover their Cartesian product, each
    with the fields of ``params`` (a ``Parameters``, a mapping of field names, or None for the
    defaults) for everything the grid leaves out. ``seeds`` are 32-bit seeds. Each run is
    summarised as ``run_summary`` describes: observables sampled every ``record_every`` steps
    after ``burn_in``.

    With ``density`` (birds per unit area), the start box follows the flock size: each run's
    kBOX_SIZE is sqrt(kN_BIRDS / density) (as the float32 field holds it), whatever ``params``
    says, so flocks of every size start equally dense. A grid with a kBOX_SIZE axis is then
    refused. The density is recorded in the dataset's attributes (and the directory's index),
    the boxes in its ``box_size`` variable over ``kN_BIRDS`` (the ``kBOX_SIZE`` attribute when N
    is not an axis).

    The Dask ``client`` is used when given and left open. Otherwise ``address`` names the
    scheduler to connect to (closed on return), or, without it, the process's local cluster is
    used: one worker thread per core, started by the first sweep and kept for the next ones, so
    a script needs no ``if __name__ == "__main__":`` guard.

    With ``out``, the directory also receives ``summary.csv`` (one row per run) and
    ``summary.png`` (every observable against the grid), drawn in ``style`` ("paper" or "talk",
    see ``murmurex_lab.plot.STYLES``).

    With ``out``, finished runs are written as they complete and runs already there are not
    computed again; a run file that cannot be read back is computed again and replaced, and
    named on stderr. A directory that holds a sweep with other settings is refused with a
    ValueError naming them, unless ``force``: then the new sweep takes it over, reusing the
    run files that match. The directory is locked until the figure is drawn: one that another
    sweep or run is writing is refused with an OSError (``DirectoryBusy``) before it is read. A run that fails has ``status`` "failed" and its message in ``error``, NaN
    summaries, and counts in the ``failures`` attribute; the other runs are unaffected. A task
    whose worker dies is rerun by Dask elsewhere; one that keeps killing workers is reported as
    failed but not written to ``out``, so the next attempt tries it again. At most
    ``MAX_RUNS`` runs (grid points times seeds) are accepted.
    """
    draw: Callable[[xr.Dataset], object] | None = None
    if out is not None:
        # A bad style is refused before the runs, not after them.
        from .plot import check_style, save_sweep_figure

        check_style(style)
        # Drawn while the ensemble still holds the directory: the figure is the sweep's too.
        draw = functools.partial(save_sweep_figure, directory=out, style=style)
    return run_ensemble(
        grid, seeds, steps, params=params, burn_in=burn_in, record_every=record_every,
        client=client, address=address, out=out, progress=progress, force=force, on_written=draw,
        density=density,
    )
