"""The ``murmurex`` command: run, plot, info, sweep and view. Each command parses its arguments
and calls the library; what it prints and the files it writes are the library's."""

from __future__ import annotations

import argparse
import signal
import sys
from collections.abc import Callable, Sequence
from typing import Any

from ..core.provenance import version_line
from ..recording.resources import MAX_THREADS
from . import run_command, sweep_command, view_command
from .arguments import Parser, UsageError, assignment, count, seed
from .run_command import one_line


def add_view_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--view", choices=("follow", "fixed"), default="follow",
                        help="animation window: follow the flock (default) or one fixed window "
                        "for the whole run, which shows drift and growth")


STYLES = ("paper", "talk")


def add_style_option(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--style", choices=STYLES, default="paper",
                        help="look of the pictures: paper (default) or talk, with text and marks "
                        "readable on a projector")


class _Version(argparse.Action):
    """``--version``, with the version read from the distribution's metadata only when asked."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS,
                 default: str = argparse.SUPPRESS,
                 help: str = "show the program's version number and exit") -> None:
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace,
                 values: Any, option_string: str | None = None) -> None:
        print(version_line())
        parser.exit()


def build_parser() -> argparse.ArgumentParser:
    parser = Parser(prog="murmurex", description="Run, record, measure and plot 2-D flocks with leaders.")
    parser.add_argument("--version", action=_Version)
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    run = commands.add_parser("run", help="run one flock and write its trajectory and pictures",
                              description="Run one flock and write DIR/trajectory.zarr, "
                              "DIR/observables.csv, DIR/summary.png and DIR/groups.png (and DIR/flock.gif "
                              "with --gif).")
    run.add_argument("--birds", type=count(1), metavar="N", help="number of birds (kN_BIRDS)")
    run.add_argument("--steps", type=count(0), metavar="T",
                     help=f"number of time steps (default {run_command.DEFAULT_STEPS})")
    run.add_argument("--seed", type=seed, metavar="S", help="32-bit random seed (default 0)")
    run.add_argument("--set", dest="assignments", type=assignment, action="append", default=[],
                     metavar="FIELD=VALUE", help="set a parameter field; repeatable (see `murmurex info`)")
    run.add_argument("--record-every", type=count(1), metavar="K",
                     help=f"record every K-th step (default: about {run_command.TARGET_RECORDS} records per run)")
    run.add_argument("--out", default=run_command.DEFAULT_OUT, metavar="DIR", help=f"output directory (default {run_command.DEFAULT_OUT})")
    run.add_argument("--gif", action="store_true", help="also write an animation, DIR/flock.gif")
    run.add_argument("--mp4", action="store_true", help="also write DIR/flock.mp4 (needs ffmpeg)")
    add_view_option(run)
    add_style_option(run)
    run.add_argument("--no-progress", action="store_true",
                     help="hide the progress bars (of the run, and of the animation)")
    run.add_argument("--force", action="store_true", help="replace the outputs of an earlier run in DIR")
    run.add_argument("--threads", type=count(1, MAX_THREADS), default=1, metavar="T",
                     help=f"worker threads per step, 1 to {MAX_THREADS} (default 1; the records "
                     "are the same for any T, so a run may resume on another)")
    run.add_argument("--checkpoint-every", type=count(0), metavar="K",
                     help="checkpoint the flock every K steps (default: every 30 s of running; 0: never)")
    run.add_argument("--resume", metavar="DIR",
                     help="continue the interrupted run in DIR from its last checkpoint; options given "
                     "must agree with the run's, the others are taken from it")
    run.set_defaults(handler=run_command.run_command)

    plot = commands.add_parser("plot", help="redraw the pictures of a saved run or sweep",
                               description="Redraw DIR/summary.png of a saved run (and its animation "
                               "only when asked, with --gif/--mp4: an existing one is left as it is), "
                               "or the summary of a saved sweep.")
    plot.add_argument("dir", metavar="DIR")
    plot.add_argument("--gif", action="store_true", help="also redraw DIR/flock.gif")
    plot.add_argument("--mp4", action="store_true", help="also redraw DIR/flock.mp4 (needs ffmpeg)")
    add_view_option(plot)
    add_style_option(plot)
    plot.add_argument("--no-progress", action="store_true", help="hide the animation's progress bar")
    plot.set_defaults(handler=run_command.plot_command)

    info = commands.add_parser("info", help="print the parameter defaults and their meaning")
    info.set_defaults(handler=run_command.info_command)

    add_style_option(sweep_command.register(commands))
    view_command.register(commands)
    return parser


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
        print(f"{prog}: error: {one_line(exc)}", file=sys.stderr)
        return 2
    except MemoryError as exc:
        detail = f" ({one_line(exc)})" if str(exc) else ""
        print(f"{prog}: error: out of memory{detail}; try fewer birds or records", file=sys.stderr)
        return 2
    except OSError as exc:
        print(f"{prog}: error: {one_line(exc)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as exc:
        # A command stopped before it handles signals itself (while its libraries load, say).
        print(f"{prog}: interrupted", file=sys.stderr)
        return 128 + int(getattr(exc, "signum", signal.SIGINT))


if __name__ == "__main__":
    sys.exit(main())
