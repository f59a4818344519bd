"""The names of the files a run directory and a sweep directory hold, in one place: the command,
the live view's recordings and the library all write and read them by these names."""

from __future__ import annotations

import os
from pathlib import Path

# A run directory (`murmurex run --out DIR`, a recording of the live view).
TRAJECTORY = "trajectory.zarr"
OBSERVABLES_CSV = "observables.csv"
SUMMARY_PNG = "summary.png"
ANIMATION_GIF = "flock.gif"
ANIMATION_MP4 = "flock.mp4"
RUN_JSON = "run.json"
LEADERSHIP_CSV = "leadership.csv"
CORRELATION_CSV = "correlation.csv"
GROUPS_PNG = "groups.png"
CHECKPOINT = TRAJECTORY + ".checkpoint"
RUN_OUTPUTS = (TRAJECTORY, CHECKPOINT, OBSERVABLES_CSV, RUN_JSON, SUMMARY_PNG, ANIMATION_GIF,
               ANIMATION_MP4, LEADERSHIP_CSV, CORRELATION_CSV, GROUPS_PNG)

# A sweep directory (`murmurex sweep --out DIR`, ``sweep(..., out=DIR)``).
INDEX_NAME = "sweep.json"
RUNS_DIR = "runs"
SUMMARY_CSV = "summary.csv"


def checkpoint_path(store: str | os.PathLike[str]) -> Path:
    """Where a run recording to ``store`` keeps its checkpoint: beside it, ``<store>.checkpoint``."""
    store = Path(store)
    return store.with_name(store.name + ".checkpoint")
