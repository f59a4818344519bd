"""The ``murmurex`` command: run, plot, info and sweep."""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import math
import shutil
import signal
import sys
import time
from collections.abc import Callable, Sequence
from pathlib import Path
from types import ModuleType
from typing import Any, NoReturn

TRAJECTORY = "trajectory.zarr"
OBSERVABLES_CSV = "observables.csv"
SUMMARY_PNG = "summary.png"
ANIMATION_GIF = "flock.gif"
ANIMATION_MP4 = "flock.mp4"
RUN_JSON = "run.json"
CHECKPOINT = TRAJECTORY + ".checkpoint"
RUN_OUTPUTS = (TRAJECTORY, CHECKPOINT, OBSERVABLES_CSV, RUN_JSON, SUMMARY_PNG, ANIMATION_GIF,
               ANIMATION_MP4)

DEFAULT_STEPS = 3000
DEFAULT_OUT = "runs/latest"
# An automatic record interval keeps about this many records: enough for a smooth animation and
# time series, little enough to write and draw in seconds.
TARGET_RECORDS = 200
# Steps and record intervals are stored as int64.
MAX_COUNT = 2**63 - 1


class UsageError(Exception):
    """A bad value or a refused action: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, no usage block: the message names the offending argument.
        self.exit(2, f"{self.prog}: error: {message}\n")


def _count(minimum: int, maximum: int = MAX_COUNT) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
        if value > maximum:
            raise argparse.ArgumentTypeError(f"must be at most {maximum}, got {value}")
        return value

    return parse


def _seed(text: str) -> int:
    value: int = _count(0)(text)
    if value > 2**32 - 1:
        raise argparse.ArgumentTypeError(f"must be at most 4294967295, got {value}")
    return value


def _assignment(text: str) -> tuple[str, int | float]:
    from .params import parse_assignment

    try:
        return parse_assignment(text)
    except (TypeError, ValueError) as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def _add_view_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--view", choices=("follow", "fixed"), default="follow",
                        help="animation window: follow the flock (default) or one fixed window "
                        "for the whole run, which shows drift and growth")


def build_parser() -> argparse.ArgumentParser:
    from .about import version_line

    parser = _Parser(prog="murmurex", description="Run, record, measure and plot 2-D flocks with leaders.")
    parser.add_argument("--version", action="version", version=version_line())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="run one flock and write its trajectory and pictures",
                              description="Run one flock and write DIR/trajectory.zarr, "
                              "DIR/observables.csv and DIR/summary.png (and DIR/flock.gif with --gif).")
    run.add_argument("--birds", type=_count(1), metavar="N", help="number of birds (kN_BIRDS)")
    run.add_argument("--steps", type=_count(0), metavar="T",
                     help=f"number of time steps (default {DEFAULT_STEPS})")
    run.add_argument("--seed", type=_seed, metavar="S", help="32-bit random seed (default 0)")
    run.add_argument("--set", dest="assignments", type=_assignment, action="append", default=[],
                     metavar="FIELD=VALUE", help="set a parameter field; repeatable (see `murmurex info`)")
    run.add_argument("--record-every", type=_count(1), metavar="K",
                     help=f"record every K-th step (default: about {TARGET_RECORDS} records per run)")
    run.add_argument("--out", default=DEFAULT_OUT, metavar="DIR", help=f"output directory (default {DEFAULT_OUT})")
    run.add_argument("--gif", action="store_true", help="also write an animation, DIR/flock.gif")
    run.add_argument("--mp4", action="store_true", help="also write DIR/flock.mp4 (needs ffmpeg)")
    _add_view_option(run)
    run.add_argument("--no-progress", action="store_true", help="hide the progress bar")
    run.add_argument("--force", action="store_true", help="replace the outputs of an earlier run in DIR")
    run.add_argument("--checkpoint-every", type=_count(0), metavar="K",
                     help="checkpoint the flock every K steps (default: every 30 s of running; 0: never)")
    run.add_argument("--resume", metavar="DIR",
                     help="continue the interrupted run in DIR from its last checkpoint; options given "
                     "must agree with the run's, the others are taken from it")
    run.set_defaults(handler=_run)

    plot = commands.add_parser("plot", help="redraw the pictures of a saved run or sweep",
                               description="Redraw DIR/summary.png of a saved run (and its animation "
                               "with --gif/--mp4 or when one exists), or the summary of a saved sweep.")
    plot.add_argument("dir", metavar="DIR")
    plot.add_argument("--gif", action="store_true", help="also redraw DIR/flock.gif")
    plot.add_argument("--mp4", action="store_true", help="also redraw DIR/flock.mp4 (needs ffmpeg)")
    _add_view_option(plot)
    plot.set_defaults(handler=_plot)

    info = commands.add_parser("info", help="print the parameter defaults and their meaning")
    info.set_defaults(handler=_info)

    from . import sweep_cli, view

    sweep_cli.register(commands)
    view.register(commands)
    return parser


def _parameter_overrides(args: argparse.Namespace) -> dict[str, int | float]:
    overrides: dict[str, int | float] = dict(args.assignments)
    if args.birds is not None:
        if "kN_BIRDS" in overrides and overrides["kN_BIRDS"] != args.birds:
            raise UsageError(f"--birds {args.birds} contradicts --set kN_BIRDS={overrides['kN_BIRDS']}")
        overrides["kN_BIRDS"] = args.birds
    return overrides


def _prepare_out(out: Path, force: bool) -> bool:
    """Make DIR ready for a run's outputs; whether it was created here."""
    existing = [name for name in RUN_OUTPUTS if (out / name).exists()]
    if out.exists() and not out.is_dir():
        raise UsageError(f"{out} exists and is not a directory")
    if out.exists() and any(out.iterdir()) and not force:
        raise UsageError(f"{out} already exists; pass --force to replace its run outputs")
    # Only our own outputs are removed, so --force never wipes unrelated files in DIR.
    for name in existing:
        target = out / name
        if target.is_dir():
            shutil.rmtree(target)
        else:
            target.unlink()
    created = not out.exists()
    out.mkdir(parents=True, exist_ok=True)
    return created


def _records_in(store: Path) -> int:
    from .run import open_run

    if not store.exists():
        return 0
    # The store this process has just written: counting its records needs no second read.
    with open_run(store, verify=False) as ds:
        return int(ds.sizes["time"])


def _plotting() -> ModuleType:
    """The plotting module, imported with SIGINT and SIGTERM held back inside a run's guard: a
    signal that cuts Matplotlib's import short leaves it half-initialised, and the import that
    describes the interrupted run would then fail with a traceback."""
    from .run import interrupt_guard

    with interrupt_guard().writing():
        from . import plot
    return plot


def write_observables_csv(ds: Any, path: Path) -> None:
    values = _plotting().observables_over_time(ds)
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


def _describe_partial_run(store: Path, out: Path, wall_time: float) -> None:
    """Write the table and run.json of what an interrupted run recorded, so it reads like any run."""
    from .run import open_run, plural

    if not store.is_dir():
        return
    try:
        ds = open_run(store, verify=False)
        write_observables_csv(ds, out / OBSERVABLES_CSV)
        write_run_json(ds, out / RUN_JSON, complete=False, wall_time=wall_time)
    except (OSError, ValueError, KeyError) as exc:
        print(f"murmurex run: could not describe the partial run: {_one_line(exc)}", file=sys.stderr)
        return
    print(f"wrote {out / OBSERVABLES_CSV} and {out / RUN_JSON} ({plural(ds.sizes['time'], 'record')})")


def _draw(ds: Any, out: Path, gif: bool, mp4: bool, view: str = "follow") -> str:
    """Draw the run's summary and the animations asked for, printing a line for each picture but
    the last, whose line is returned: the caller prints it once the command counts as finished."""
    plotting = _plotting()
    plotting.save_summary(ds, out / SUMMARY_PNG)
    line = f"wrote {out / SUMMARY_PNG}"
    for wanted, name in ((gif, ANIMATION_GIF), (mp4, ANIMATION_MP4)):
        if wanted:
            print(line)
            frames = plotting.save_animation(ds, out / name, view=view)
            line = f"wrote {out / name} ({frames} frames)"
    return line


def _finish(args: argparse.Namespace, last_line: str) -> int:
    """Every file is written: the command is finished, whatever arrives from now on. The hook
    runs before the last line is printed, so nobody who has read that line can still turn the
    finished command into an interrupted one."""
    args.on_finished()
    print(last_line)
    return 0


def _run(args: argparse.Namespace) -> int:
    from .run import NonFiniteState, interrupt_guard, plural

    if args.mp4 and shutil.which("ffmpeg") is None:
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    out = Path(args.resume if args.resume is not None else args.out)
    store = out / TRAJECTORY
    if args.resume is not None:
        settings, created = _resume_settings(args, out), False
    else:
        settings, created = _fresh_settings(args, out)

    try:
        # Signals stop the run between writes; the guard spans the pictures and the report
        # too, so a Ctrl-C there or a second one cannot end in a traceback.
        started = time.perf_counter()
        with interrupt_guard():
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
                    _describe_partial_run(store, out, time.perf_counter() - started)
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
                _describe_partial_run(store, out, time.perf_counter() - started)
                return 1
    except BaseException:
        # A run refused or failed before its first write leaves no empty directory behind.
        if created and not store.exists():
            with contextlib.suppress(OSError):
                out.rmdir()
        raise


def _record_and_draw(args: argparse.Namespace, settings: dict[str, Any], out: Path) -> int:
    from .run import run

    store = out / TRAJECTORY
    started = time.perf_counter()
    ds = run(progress=not args.no_progress, checkpoint_every=args.checkpoint_every, **settings)
    elapsed = time.perf_counter() - started
    done = "finished the resumed run of" if args.resume is not None else "ran"
    print(f"{done} {ds.attrs['steps']} steps of {ds.attrs['kN_BIRDS']} birds in {elapsed:.1f} s, "
          "recording included")
    print(f"wrote {store} ({ds.sizes['time']} records, every {ds.attrs['record_every']} steps)")
    write_observables_csv(ds, out / OBSERVABLES_CSV)
    write_run_json(ds, out / RUN_JSON, complete=True, wall_time=elapsed)
    print(f"wrote {out / OBSERVABLES_CSV} and {out / RUN_JSON}")
    # Plotting libraries take a while to load, so they are imported only once the run is done.
    return _finish(args, _draw(ds, out, args.gif, args.mp4, args.view))


def _fresh_settings(args: argparse.Namespace, out: Path) -> tuple[dict[str, Any], bool]:
    """The run's settings, with DIR made ready; whether DIR was created here."""
    from .params import check_safe, make_parameters
    from .run import check_resources

    parameters = make_parameters(_parameter_overrides(args))
    steps = DEFAULT_STEPS if args.steps is None else args.steps
    record_every = args.record_every or max(1, math.ceil(steps / TARGET_RECORDS))
    # Refuse unsafe parameter sets, and runs that cannot fit, before anything on disk changes.
    check_safe(parameters)
    check_resources(parameters, steps, record_every, out / TRAJECTORY)
    created = _prepare_out(out, args.force)
    settings = dict(params=parameters, seed=0 if args.seed is None else args.seed, steps=steps,
                    record_every=record_every, out=out / TRAJECTORY)
    return settings, created


def _resume_settings(args: argparse.Namespace, out: Path) -> dict[str, Any]:
    # Only what the user typed is compared with the run; everything else is the run's own.
    if args.force:
        raise UsageError("--resume continues the run in DIR and cannot be combined with --force")
    if args.out != DEFAULT_OUT and Path(args.out).resolve() != out.resolve():
        raise UsageError(f"--out {args.out} contradicts --resume {args.resume}; a run resumes in place")
    if not (out / CHECKPOINT).is_file():
        raise UsageError(f"{out} holds no checkpoint to resume from ({out / CHECKPOINT} is missing)")
    return dict(params=_parameter_overrides(args) or None, seed=args.seed, steps=args.steps,
                record_every=args.record_every, resume=out / TRAJECTORY)


def _plot(args: argparse.Namespace) -> int:
    from . import sweep_cli

    if sweep_cli.is_sweep_dir(args.dir):
        print(f"wrote {sweep_cli.plot(args.dir)}")
        return 0

    from .plot import ffmpeg_available
    from .run import open_run

    out = Path(args.dir)
    store = out / TRAJECTORY
    if not store.is_dir():
        raise UsageError(f"{out} holds neither a saved run ({TRAJECTORY}) nor a saved sweep")
    if args.mp4 and not ffmpeg_available():
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    ds = open_run(store)
    if not (out / OBSERVABLES_CSV).exists():
        write_observables_csv(ds, out / OBSERVABLES_CSV)
        print(f"wrote {out / OBSERVABLES_CSV}")
    if not (out / RUN_JSON).exists():
        complete = int(ds["time"].values[-1]) == ds.attrs.get("steps") if ds.sizes["time"] else False
        write_run_json(ds, out / RUN_JSON, complete=complete)
        print(f"wrote {out / RUN_JSON}")
    gif = args.gif or (out / ANIMATION_GIF).exists()
    mp4 = args.mp4 or ((out / ANIMATION_MP4).exists() and ffmpeg_available())
    return _finish(args, _draw(ds, out, gif, mp4, args.view))


def _info(args: argparse.Namespace) -> int:
    from . import __version__
    from .fields import FIELD_INFO
    from .params import FIELD_TYPES, defaults

    print(f"murmurex {__version__}: the parameters of a run (change one with --set FIELD=VALUE)")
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


def main(argv: Sequence[str] | None = None, on_finished: Callable[[], None] | None = None) -> int:
    """Run the command `argv` names; its exit status. ``on_finished`` is called once a command's
    files are all written, before it prints its last line (the program ignores signals from
    then on: it only has to exit)."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # usage errors and --help: report the status instead of raising
        return exc.code if isinstance(exc.code, int) else 2
    args.on_finished = on_finished or (lambda: None)
    prog = f"murmurex {args.command}"
    try:
        return int(args.handler(args))
    except (UsageError, ValueError, TypeError) as exc:
        print(f"{prog}: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    except MemoryError as exc:
        detail = f" ({_one_line(exc)})" if str(exc) else ""
        print(f"{prog}: error: out of memory{detail}; try fewer birds or records", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"{prog}: error: {_one_line(exc)}", file=sys.stderr)
        return 1


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


if __name__ == "__main__":
    sys.exit(main())
