"""A run directory composed from its store: the tables (observables.csv, leadership.csv,
correlation.csv), run.json and the pictures (groups.png, summary.png, the animations asked for).
``murmurex run`` and the live view's recordings write theirs here, so both leave the same files.

Matplotlib takes a while to load: it is imported only when pictures are drawn.
"""

from __future__ import annotations

from collections.abc import Callable
from pathlib import Path
from types import ModuleType
from typing import Any

from .analysis.group_history import group_history
from .core.wording import plural
from .recording.interrupts import interrupt_guard
from .recording.tables import (
    TABLES,
    write_correlation_csv,
    write_leadership_csv,
    write_observables_csv,
    write_run_json,
)
from .storage.layout import (
    ANIMATION_GIF,
    ANIMATION_MP4,
    CORRELATION_CSV,
    GROUPS_PNG,
    LEADERSHIP_CSV,
    OBSERVABLES_CSV,
    RUN_JSON,
    SUMMARY_PNG,
)

Say = Callable[[str], None]


def _silent(line: str) -> None:
    pass


def plotting() -> ModuleType:
    """The plotting module, imported with SIGINT and SIGTERM held back inside a run's guard: a
    signal that cuts Matplotlib's import short leaves it half-initialised, and the import that
    describes the interrupted run would then fail with a traceback."""
    with interrupt_guard().writing():
        from . import plot
    return plot


def write_table(name: str, ds: Any, out: Path, say: Say = _silent) -> None:
    """Write one of the run's ``TABLES`` into ``out`` and say so (C(r) only where it is defined)."""
    path = out / name
    if name == OBSERVABLES_CSV:
        write_observables_csv(ds, path)
        say(f"wrote {path}")
    elif name == LEADERSHIP_CSV:
        events = write_leadership_csv(ds, path)
        say(f"wrote {path} ({plural(events, 'leadership event')})")
    elif name == CORRELATION_CSV:
        if write_correlation_csv(ds, path):
            say(f"wrote {path} (C(r) of the last record)")
        else:
            # C(r) is undefined for this run: a table by that name is not its own.
            path.unlink(missing_ok=True)


def write_tables(ds: Any, out: Path, complete: bool, wall_time: float | None = None,
                 threads: int | None = None, say: Say = _silent) -> None:
    """Every table of the run, then run.json, which lists the size and checksum of each."""
    for name in TABLES:
        write_table(name, ds, out, say)
    write_run_json(ds, out / RUN_JSON, complete=complete, wall_time=wall_time, outputs=TABLES,
                   threads=threads)
    say(f"wrote {out / RUN_JSON}")


def draw(ds: Any, out: Path, gif: bool = False, mp4: bool = False, view: str = "follow",
         progress: bool = False, style: str = "paper", say: Say = _silent) -> str:
    """Draw the run's group history, its summary and the animations asked for, saying a line
    for each picture but the last, whose line is returned: a command prints it once it counts
    as finished."""
    pictures = plotting()
    # One history for both pictures: a group has the same number in each.
    history = group_history(ds)
    pictures.save_group_history(history, out / GROUPS_PNG, ds.attrs, style=style)
    say(f"wrote {out / GROUPS_PNG}")
    pictures.save_summary(ds, out / SUMMARY_PNG, style=style, history=history)
    line = f"wrote {out / SUMMARY_PNG}"
    for wanted, name in ((gif, ANIMATION_GIF), (mp4, ANIMATION_MP4)):
        if wanted:
            say(line)
            frames = pictures.save_animation(ds, out / name, view=view, progress=progress,
                                             style=style)
            line = f"wrote {out / name} ({frames} frames)"
    return line


def write_run_directory(ds: Any, out: Path, complete: bool = True, wall_time: float | None = None,
                        threads: int | None = None, gif: bool = False, mp4: bool = False,
                        view: str = "follow", progress: bool = False, style: str = "paper",
                        say: Say = _silent) -> str:
    """Make ``out``, which holds the store of ``ds``, a whole run directory: its tables, run.json
    (with the wall time and the thread count of the run, when given) and its pictures. ``say``
    is given a line for each file written but the last, whose line is returned."""
    write_tables(ds, out, complete, wall_time=wall_time, threads=threads, say=say)
    return draw(ds, out, gif=gif, mp4=mp4, view=view, progress=progress, style=style, say=say)
