"""``murmurex run``, ``murmurex plot`` and ``murmurex info``: a run directory made, redrawn and
its parameters described."""

from __future__ import annotations

import argparse
import contextlib
import math
import os
import shutil
import signal
import sys
import time
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from ..core.fields import FIELD_INFO
from ..core.parameters import FIELD_TYPES, check_safe, defaults, make_parameters
from ..core.provenance import package_version
from ..core.wording import plural
from ..recording.interrupts import interrupt_guard
from ..recording.resources import check_resources
from ..storage.layout import (
    CHECKPOINT,
    OBSERVABLES_CSV,
    RUN_JSON,
    RUN_OUTPUTS,
    TRAJECTORY,
)
from ..storage.run_lock import DirectoryBusy, DirectoryLock, busy_message, lock_directory
from .arguments import UsageError, parameter_overrides

# The modules that record, read and draw a run (xarray, Zarr, pandas, Matplotlib) are imported
# where a command first needs them: `murmurex info` and `--help` load none of them.

DEFAULT_STEPS = 3000
DEFAULT_OUT = "runs/latest"
# An automatic record interval keeps about this many records: enough for a smooth animation and
# time series, little enough to write and draw in seconds.
TARGET_RECORDS = 200


def one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


def _prepare_out(out: Path, force: bool, held: contextlib.ExitStack) -> bool:
    """Make DIR ready for a run's outputs and lock it for the run (held until ``held`` closes);
    whether it was created here."""
    # Locked before anything in it is looked at: a run writing there must not lose a file.
    created = held.enter_context(_locked(out, create=True)).created
    if any(out.iterdir()) and not force:
        raise UsageError(f"{out} already exists; pass --force to replace its run outputs")
    # Only our own outputs are removed, so --force never wipes unrelated files in DIR.
    for name in RUN_OUTPUTS:
        target = out / name
        if target.is_symlink():
            # The link is the output; where it points is someone else's.
            target.unlink()
        elif name == TRAJECTORY and target.is_dir():
            # A store written by a run that did not lock DIR (the library's run, say).
            with _store_locked(target):
                shutil.rmtree(target)
        elif target.is_dir():
            shutil.rmtree(target)
        elif target.exists():
            target.unlink()
    return created


def _locked(out: Path, create: bool = False) -> DirectoryLock:
    try:
        return lock_directory(out, create=create)
    except ValueError as exc:
        raise UsageError(str(exc)) from None


@contextlib.contextmanager
def _store_locked(store: Path) -> Iterator[None]:
    """Hold the store's own writing lock; a store some run is writing is refused."""
    from ..storage.zarr_store import lock_for_writing

    try:
        fd = lock_for_writing(store)
    except ValueError:
        raise DirectoryBusy(busy_message(store)) from None
    try:
        yield
    finally:
        os.close(fd)


def _records_in(store: Path) -> int:
    from ..storage.zarr_store import open_run

    if not store.exists():
        return 0
    # The store this process has just written: counting its records needs no second read.
    with open_run(store, verify=False) as ds:
        return int(ds.sizes["time"])


def _describe_partial_run(store: Path, out: Path, wall_time: float, threads: int,
                          analyses: bool = False) -> None:
    """Write the table and run.json of what an interrupted run recorded, so it reads like any run
    (with ``analyses``, its leadership and correlation tables too: a run that stopped by itself
    is not waiting for a user who pressed Ctrl-C)."""
    from .. import run_directory
    from ..recording.tables import TABLES, write_observables_csv, write_run_json
    from ..storage.zarr_store import open_run

    if not store.is_dir():
        return
    try:
        ds = open_run(store, verify=False)
        write_observables_csv(ds, out / OBSERVABLES_CSV)
        if analyses and ds.sizes["time"]:
            for name in TABLES[1:]:
                run_directory.write_table(name, ds, out, print)
        write_run_json(ds, out / RUN_JSON, complete=False, wall_time=wall_time,
                       outputs=TABLES if analyses else (OBSERVABLES_CSV,), threads=threads)
    except (OSError, ValueError, KeyError, FloatingPointError) as exc:
        print(f"murmurex run: could not describe the partial run: {one_line(exc)}", file=sys.stderr)
        return
    print(f"wrote {out / OBSERVABLES_CSV} and {out / RUN_JSON} ({plural(ds.sizes['time'], 'record')})")


def finish(args: argparse.Namespace, last_line: str) -> int:
    """Every file is written: the command is finished, whatever arrives from now on. The hook
    runs before the last line is printed, so nobody who has read that line can still turn the
    finished command into an interrupted one."""
    args.on_finished()
    print(last_line)
    return 0


def run_command(args: argparse.Namespace) -> int:
    if args.mp4 and shutil.which("ffmpeg") is None:
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    out = Path(args.resume if args.resume is not None else args.out)
    # DIR stays locked until the command ends: its pictures and tables belong to the run too.
    with contextlib.ExitStack() as held:
        if args.resume is not None:
            settings, created = _resume_settings(args, out, held), False
        else:
            settings, created = _fresh_settings(args, out, held)
        return _run_locked(args, settings, out, created)


def _run_locked(args: argparse.Namespace, settings: dict[str, Any], out: Path, created: bool) -> int:
    store = out / TRAJECTORY
    try:
        # Signals stop the run between writes; the guard spans the pictures and the report
        # too, so a Ctrl-C there or a second one cannot end in a traceback.
        started = time.perf_counter()
        with interrupt_guard():
            # Loaded inside the guard: a Ctrl-C while they load ends the command in one line.
            from ..recording import record, tables  # noqa: F401
            from ..recording.block import NonFiniteState

            try:
                return _record_and_draw(args, settings, out)
            except KeyboardInterrupt as exc:
                if store.exists():
                    kept = plural(_records_in(store), "record")
                    hint = ""
                    if (out / CHECKPOINT).exists():
                        hint = f"; continue with: murmurex run --resume {out}"
                    print(f"murmurex run: interrupted; {kept} kept in {store}{hint}",
                          file=sys.stderr)
                    _describe_partial_run(store, out, time.perf_counter() - started, args.threads)
                else:
                    if created:
                        with contextlib.suppress(OSError):
                            out.rmdir()
                    print("murmurex run: interrupted before the first record", file=sys.stderr)
                return 128 + int(getattr(exc, "signum", signal.SIGINT))
            except NonFiniteState as exc:
                kept = plural(_records_in(store), "record")
                print(f"murmurex run: error: {exc}; the run stopped there, {kept} kept in {store}",
                      file=sys.stderr)
                _describe_partial_run(store, out, time.perf_counter() - started, args.threads,
                                      analyses=True)
                return 1
    except BaseException:
        # A run refused or failed before its first write leaves no empty directory behind.
        if created and not store.exists():
            with contextlib.suppress(OSError):
                out.rmdir()
        raise


def run(*args: Any, **kwargs: Any) -> Any:
    """``murmurex_lab.run``, loaded when a command first records."""
    from ..recording.record import run as record

    return record(*args, **kwargs)


def _record_and_draw(args: argparse.Namespace, settings: dict[str, Any], out: Path) -> int:
    from .. import run_directory

    store = out / TRAJECTORY
    started = time.perf_counter()
    ds = run(progress=not args.no_progress, checkpoint_every=args.checkpoint_every,
             threads=args.threads, **settings)
    elapsed = time.perf_counter() - started
    done = "finished the resumed run of" if args.resume is not None else "ran"
    print(f"{done} {ds.attrs['steps']} steps of {ds.attrs['kN_BIRDS']} birds in {elapsed:.1f} s, "
          "recording included")
    print(f"wrote {store} ({ds.sizes['time']} records, every {ds.attrs['record_every']} steps)")
    # The files of every run directory, the live view's recordings' too; the plotting libraries
    # take a while to load, so they are imported only once the run is done.
    last = run_directory.write_run_directory(
        ds, out, complete=True, wall_time=elapsed, threads=args.threads, gif=args.gif,
        mp4=args.mp4, view=args.view, progress=not args.no_progress, style=args.style, say=print)
    return finish(args, last)


def _fresh_settings(args: argparse.Namespace, out: Path,
                    held: contextlib.ExitStack) -> tuple[dict[str, Any], bool]:
    """The run's settings, with DIR made ready and locked; whether DIR was created here."""
    parameters = make_parameters(parameter_overrides(args))
    steps = DEFAULT_STEPS if args.steps is None else args.steps
    record_every = args.record_every or max(1, math.ceil(steps / TARGET_RECORDS))
    # Refuse unsafe parameter sets, and runs that cannot fit, before anything on disk changes.
    check_safe(parameters)
    check_resources(parameters, steps, record_every, out / TRAJECTORY)
    created = _prepare_out(out, args.force, held)
    settings = dict(params=parameters, seed=0 if args.seed is None else args.seed, steps=steps,
                    record_every=record_every, out=out / TRAJECTORY)
    return settings, created


def _resume_settings(args: argparse.Namespace, out: Path, held: contextlib.ExitStack) -> dict[str, Any]:
    """The resumed run's settings, with DIR locked."""
    # Only what the user typed is compared with the run; everything else is the run's own.
    if args.force:
        raise UsageError("--resume continues the run in DIR and cannot be combined with --force")
    if args.out != DEFAULT_OUT and Path(args.out).resolve() != out.resolve():
        raise UsageError(f"--out {args.out} contradicts --resume {args.resume}; a run resumes in place")
    missing = UsageError(f"{out} holds no checkpoint to resume from ({out / CHECKPOINT} is missing)")
    if not out.is_dir():
        raise missing
    # Locked first: resuming trims the store, which must not happen under a run still writing it.
    held.enter_context(_locked(out))
    if not (out / CHECKPOINT).is_file():
        raise missing
    # A store that a run without DIR's lock (the library's) is writing is refused as DIR would be.
    if (out / TRAJECTORY).is_dir():
        with _store_locked(out / TRAJECTORY):
            pass
    return dict(params=parameter_overrides(args) or None, seed=args.seed, steps=args.steps,
                record_every=args.record_every, resume=out / TRAJECTORY)


def plot_command(args: argparse.Namespace) -> int:
    from .. import run_directory
    from ..ensembles.run_store import is_sweep_dir
    from ..storage.zarr_store import open_run
    from .sweep_command import redraw_sweep

    if is_sweep_dir(args.dir):
        print(f"wrote {redraw_sweep(args.dir, style=args.style)}")
        return 0

    from ..plot import ffmpeg_available

    out = Path(args.dir)
    store = out / TRAJECTORY
    if not store.is_dir():
        raise UsageError(f"{out} holds neither a saved run ({TRAJECTORY}) nor a saved sweep")
    if args.mp4 and not ffmpeg_available():
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    ds = open_run(store)
    if ds.sizes["time"] == 0:
        raise UsageError(f"{store} holds no record yet: there is nothing to draw")
    _refresh_tables(ds, out)
    # An existing animation is left as it is: redrawing it takes far longer than the summary.
    return finish(args, run_directory.draw(ds, out, args.gif, args.mp4, args.view,
                                           not args.no_progress, args.style, say=print))


def _refresh_tables(ds: Any, out: Path) -> None:
    """Keep the tables run.json vouches for; write the others (missing, cut short by a full
    disk, altered) and run.json anew."""
    from .. import run_directory
    from ..recording.tables import TABLES, read_run_json, verified_tables, write_run_json

    path = out / RUN_JSON
    record, problem = read_run_json(path, ds)
    if problem is not None and path.exists():
        print(f"murmurex plot: rewriting {path}: {problem}", file=sys.stderr)
    kept = verified_tables(out, record) if problem is None else []
    stale = [name for name in TABLES if name not in kept]
    why = f"it is not the table {RUN_JSON} lists" if problem is None else \
        f"{RUN_JSON} cannot vouch for it"
    for name in stale:
        if (out / name).exists():
            print(f"murmurex plot: rewriting {out / name}: {why}", file=sys.stderr)
        run_directory.write_table(name, ds, out, print)
    if problem is None and not stale:
        return
    complete = int(ds["time"].values[-1]) == ds.attrs.get("steps")
    write_run_json(ds, path, complete=complete, outputs=TABLES,
                   kept=record if problem is None else None)
    print(f"wrote {path}")


def info_command(args: argparse.Namespace) -> int:
    print(f"murmurex {package_version()}: the parameters of a run (change one with --set FIELD=VALUE)")
    print("Units: L is the model length unit (the unit of positions), T the model time unit (the unit")
    print("of kTIMESTEP); model time = step × kTIMESTEP. Forces are accelerations, in L/T².")
    print("The step never reads kROUNDS: --steps (or the number of update() calls) sets the run length.")
    print("The delay in steps, kBUFFER_CYCLES, must lie in 1 … trunc(kDELAY/kTIMESTEP).")
    print("The model as equations, each symbol tied to its field: docs/model.md.")
    print()
    for name, value in defaults().items():
        info = FIELD_INFO[name]
        kind = FIELD_TYPES[name].__name__
        print(f"{name:<15} {kind:<6} default {value!r}")
        print(f"    {info.meaning}")
        print(f"    unit: {info.unit}; allowed: {info.allowed}")
    return 0
