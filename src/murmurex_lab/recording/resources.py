"""What a run may ask for: its schedule of records, checked counts and seeds, and the memory and
disk it needs, estimated before anything is allocated."""

from __future__ import annotations

import itertools
import numbers
import os
import shutil
from collections.abc import Iterator
from pathlib import Path

import murmurex

from ..core.fields import FRAME_VARIABLES
from ..core.memory import ENGINE_BYTES_FIXED, ENGINE_BYTES_PER_FRAME, available_memory, flock_bytes
from ..core.observables import RECORDED_OBSERVABLES

# Counts and seeds are checked in core, where a store's recorded settings are checked too; they
# are named here as well, where a run's schedule is.
from ..core.parameters import MAX_STEPS as MAX_STEPS
from ..core.parameters import check_count as check_count
from ..core.parameters import check_seed as check_seed
from ..core.parameters import frame_capacity
from ..core.wording import format_bytes, plural

# The most worker threads `Simulation2d.advance` takes.
MAX_THREADS = 1024


def check_threads(threads: object) -> int:
    """The worker threads of a run's steps, refused in the words of ``Simulation2d.advance``."""
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an integer, got {threads!r}")
    if not 1 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be between 1 and {MAX_THREADS}, got {threads}")
    return int(threads)


# Bytes of per-bird data held before a block of records is appended to the store.
_FLUSH_BYTES = 8 * 2**20
_MAX_BLOCK = 1024


def record_count(steps: int, record_every: int) -> int:
    """How many records a run makes: step 0, every ``record_every``-th step, and the last step."""
    return steps // record_every + 1 + (steps % record_every != 0)


def record_targets(steps: int, record_every: int) -> Iterator[int]:
    # Lazy: a long run with frequent records must not hold its schedule in memory.
    last = [steps] if steps % record_every else []
    return itertools.chain(range(0, steps + 1, record_every), last)


def record_target(index: int, steps: int, record_every: int) -> int:
    """The step of record ``index`` (0 ≤ index < ``record_count``) of ``record_targets``,
    computed, never counted out: a schedule may hold 10^15 records."""
    return min(index * record_every, steps)


def _record_bytes(n_birds: int, observables: bool) -> int:
    # One record: the per-bird variables, its time and its observables.
    return 8 * (n_birds * len(FRAME_VARIABLES) + 1 + (len(RECORDED_OBSERVABLES) if observables else 0))


def _available_memory() -> int | None:
    # Looked up here at each check, so a test can stand in for the machine.
    return available_memory()


def _free_disk(path: Path) -> tuple[int, Path]:
    # The store does not exist yet: ask the filesystem of its nearest existing ancestor.
    where = path.absolute()
    while not where.exists() and where != where.parent:
        where = where.parent
    return shutil.disk_usage(where).free, where


def check_resources(
    params: murmurex.Parameters,
    steps: int,
    record_every: int,
    out: str | os.PathLike[str] | None = None,
    observables: bool = True,
) -> None:
    """Raise ValueError, naming the sizes, for a run that cannot fit in memory or, with ``out``,
    on the disk that is to hold its store. Nothing is allocated: the sizes are computed."""
    n_birds = params.kN_BIRDS
    records = record_count(steps, record_every)
    per_record = _record_bytes(n_birds, observables)
    per_bird = ENGINE_BYTES_PER_FRAME * frame_capacity(params) + ENGINE_BYTES_FIXED
    held = records if out is None else block_length(n_birds, records)
    needed = flock_bytes(n_birds, frame_capacity(params)) + held * per_record
    available = _available_memory()
    if available is not None and needed > available:
        raise ValueError(
            f"kN_BIRDS={n_birds} needs about {format_bytes(needed)} of memory ({per_bird} bytes "
            f"per bird in the engine, {format_bytes(held * per_record)} for {plural(held, 'record')} "
            f"held at once), more than the {format_bytes(available)} available"
        )
    if out is not None:
        size = records * per_record
        free, where = _free_disk(Path(out))
        if size > free:
            raise ValueError(
                f"the recording needs up to {format_bytes(size)} ({plural(records, 'record')} of "
                f"{format_bytes(per_record)}), more than the {format_bytes(free)} free in {where}; "
                "record less often"
            )


def block_length(n_birds: int, record_count: int) -> int:
    """Records held before a block is written: at most ``_FLUSH_BYTES`` of per-bird data."""
    per_record = 8 * n_birds * len(FRAME_VARIABLES)
    return max(1, min(_MAX_BLOCK, record_count, _FLUSH_BYTES // per_record))
