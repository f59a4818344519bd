"""The ``murmurex`` command: run, plot, info and sweep."""

from __future__ import annotations

import argparse
import csv
import math
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path
from typing import Any, NoReturn

TRAJECTORY = "trajectory.zarr"
OBSERVABLES_CSV = "observables.csv"
SUMMARY_PNG = "summary.png"
ANIMATION_GIF = "flock.gif"
ANIMATION_MP4 = "flock.mp4"
CHECKPOINT = TRAJECTORY + ".checkpoint"
RUN_OUTPUTS = (TRAJECTORY, CHECKPOINT, OBSERVABLES_CSV, SUMMARY_PNG, ANIMATION_GIF, ANIMATION_MP4)

DEFAULT_STEPS = 3000
DEFAULT_OUT = "runs/latest"
# An automatic record interval keeps about this many records: enough for a smooth animation and
# time series, little enough to write and draw in seconds.
TARGET_RECORDS = 200


class UsageError(Exception):
    """A bad value or a refused action: reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        # One line, no usage block: the message names the offending argument.
        self.exit(2, f"{self.prog}: error: {message}\n")


def _count(minimum: int) -> Any:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be at least {minimum}, got {value}")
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


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="murmurex", description="Run, record, measure and plot 2-D flocks with leaders.")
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


def _prepare_out(out: Path, force: bool) -> None:
    existing = [name for name in RUN_OUTPUTS if (out / name).exists()]
    if out.exists() and not out.is_dir():
        raise UsageError(f"{out} exists and is not a directory")
    if out.exists() and any(out.iterdir()) and not force:
        raise UsageError(f"{out} already exists; pass --force to replace its run outputs")
    import shutil

    # Only our own outputs are removed, so --force never wipes unrelated files in DIR.
    for name in existing:
        target = out / name
        if target.is_dir():
            shutil.rmtree(target)
        else:
            target.unlink()
    out.mkdir(parents=True, exist_ok=True)


def write_observables_csv(ds: Any, path: Path) -> None:
    from .plot import observables_over_time

    values = observables_over_time(ds)
    steps = ds["time"].values
    with open(path, "w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["step", *values])
        for i, step in enumerate(steps):
            writer.writerow([int(step), *(repr(float(column[i])) for column in values.values())])


def _write_animations(ds: Any, out: Path, gif: bool, mp4: bool) -> None:
    from .plot import save_animation

    if gif:
        frames = save_animation(ds, out / ANIMATION_GIF)
        print(f"wrote {out / ANIMATION_GIF} ({frames} frames)")
    if mp4:
        frames = save_animation(ds, out / ANIMATION_MP4)
        print(f"wrote {out / ANIMATION_MP4} ({frames} frames)")


def _run(args: argparse.Namespace) -> int:
    from .plot import ffmpeg_available, save_summary
    from .run import run

    if args.mp4 and not ffmpeg_available():
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    out = Path(args.resume if args.resume is not None else args.out)
    settings = _resume_settings(args, out) if args.resume is not None else _fresh_settings(args, out)
    store = out / TRAJECTORY
    started = time.perf_counter()
    try:
        ds = run(progress=not args.no_progress, checkpoint_every=args.checkpoint_every, **settings)
    except KeyboardInterrupt:
        print(f"murmurex run: interrupted; the records made so far are in {store}; "
              f"continue with: murmurex run --resume {out}", file=sys.stderr)
        return 130
    elapsed = time.perf_counter() - started
    done = "finished the resumed run of" if args.resume is not None else "ran"
    print(f"{done} {ds.attrs['steps']} steps of {ds.attrs['kN_BIRDS']} birds in {elapsed:.1f} s, "
          "recording included")
    print(f"wrote {store} ({ds.sizes['time']} records, every {ds.attrs['record_every']} steps)")
    write_observables_csv(ds, out / OBSERVABLES_CSV)
    print(f"wrote {out / OBSERVABLES_CSV}")
    save_summary(ds, out / SUMMARY_PNG)
    print(f"wrote {out / SUMMARY_PNG}")
    _write_animations(ds, out, args.gif, args.mp4)
    return 0


def _fresh_settings(args: argparse.Namespace, out: Path) -> dict[str, Any]:
    from .params import check_safe, make_parameters

    parameters = make_parameters(_parameter_overrides(args))
    # Refuse unsafe parameter sets before anything on disk changes.
    check_safe(parameters)
    steps = DEFAULT_STEPS if args.steps is None else args.steps
    record_every = args.record_every or max(1, math.ceil(steps / TARGET_RECORDS))
    _prepare_out(out, args.force)
    return dict(params=parameters, seed=0 if args.seed is None else args.seed, steps=steps,
                record_every=record_every, out=out / TRAJECTORY)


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

    from .plot import ffmpeg_available, save_summary
    from .run import open_run

    out = Path(args.dir)
    store = out / TRAJECTORY
    if not store.is_dir():
        raise UsageError(f"{out} holds neither a saved run ({TRAJECTORY}) nor a saved sweep")
    if args.mp4 and not ffmpeg_available():
        raise UsageError("--mp4 needs ffmpeg on the PATH")
    ds = open_run(store)
    save_summary(ds, out / SUMMARY_PNG)
    print(f"wrote {out / SUMMARY_PNG}")
    gif = args.gif or (out / ANIMATION_GIF).exists()
    mp4 = args.mp4 or ((out / ANIMATION_MP4).exists() and ffmpeg_available())
    _write_animations(ds, out, gif, mp4)
    return 0


def _info(args: argparse.Namespace) -> int:
    import murmurex

    from . import __version__
    from .params import FIELD_TYPES, defaults, docstring

    print(f"murmurex {__version__}: parameter defaults (change one with --set FIELD=VALUE)")
    print(murmurex.__doc__ or "")
    print()
    for name, value in defaults().items():
        kind = FIELD_TYPES[name].__name__
        print(f"  {name:<15} {kind:<6} {value!r:<22} {docstring(name)}")
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as exc:  # usage errors and --help: report the status instead of raising
        return exc.code if isinstance(exc.code, int) else 2
    prog = f"murmurex {args.command}"
    try:
        return int(args.handler(args))
    except (UsageError, ValueError, TypeError) as exc:
        print(f"{prog}: error: {_one_line(exc)}", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"{prog}: error: {_one_line(exc)}", file=sys.stderr)
        return 1


def _one_line(exc: BaseException) -> str:
    return " ".join(str(exc).split()) or type(exc).__name__


if __name__ == "__main__":
    sys.exit(main())
