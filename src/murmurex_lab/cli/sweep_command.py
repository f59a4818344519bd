"""The ``murmurex sweep`` command and the picture of a saved sweep."""

from __future__ import annotations

import argparse
import os
import signal
import sys
from pathlib import Path
from typing import Any

import numpy as np

from ..core.parameters import parse_assignment, parse_value
from ..recording.interrupts import interrupt_guard
from ..storage.layout import SUMMARY_CSV, SUMMARY_PNG

# The ensembles (xarray, and Dask once a sweep starts) are imported by the functions that use
# them: registering the command loads none of them.

__all__ = ["parse_seeds", "redraw_sweep", "register"]


def register(subparsers: Any) -> argparse.ArgumentParser:
    """Add the ``sweep`` subcommand to the ``murmurex`` command's subparsers."""
    parser: argparse.ArgumentParser = subparsers.add_parser(
        "sweep",
        help="run a parameter grid over many seeds on Dask",
        description=(
            "Run every combination of the --grid values for every seed, each run summarised by "
            "its observables, on a local Dask cluster (one worker thread per core) or on the "
            "scheduler at --address. Finished runs are kept in DIR as they complete; running "
            "the same command again computes only the missing ones. Writes DIR/sweep.json, "
            f"DIR/runs/, DIR/{SUMMARY_CSV} and DIR/{SUMMARY_PNG}."
        ),
    )
    parser.add_argument(
        "--set",
        dest="assignments",
        action="append",
        default=[],
        metavar="FIELD=VALUE",
        help="a parameter every run shares (repeatable)",
    )
    parser.add_argument(
        "--grid",
        action="append",
        default=[],
        metavar="FIELD=V1,V2,...",
        help="a parameter to sweep over these values (repeatable; the product is taken)",
    )
    parser.add_argument(
        "--seeds",
        default="0:8",
        metavar="A:B|S1,S2,...",
        help="seeds A to B-1, or a list (default 0:8)",
    )
    parser.add_argument("--steps", default="2000", metavar="T", help="steps per run (default 2000)")
    parser.add_argument(
        "--burn-in", default="0", metavar="B", help="steps before sampling starts (default 0)"
    )
    parser.add_argument(
        "--record-every",
        default="10",
        metavar="K",
        help="sample the observables every K steps after the burn-in (default 10)",
    )
    parser.add_argument(
        "--density",
        metavar="D",
        help="start every run at D birds per unit area: kBOX_SIZE = sqrt(kN_BIRDS / D) per run "
        "(not with a kBOX_SIZE grid)",
    )
    parser.add_argument(
        "--address", metavar="tcp://HOST:PORT", help="an existing Dask scheduler to run on"
    )
    parser.add_argument("--out", required=True, metavar="DIR", help="directory of the sweep")
    parser.add_argument("--no-progress", action="store_true", help="no progress bar")
    parser.add_argument(
        "--force",
        action="store_true",
        help="take over DIR even if it holds a sweep with other settings (matching runs are kept)",
    )
    parser.set_defaults(handler=_run_command)
    return parser


def _run_command(args: argparse.Namespace) -> int:
    from ..ensembles.run_store import SettingsMismatch
    from ..sweeps import sweep

    # Bad values raise ValueError or TypeError, which the command reports in one line.
    base = dict(parse_assignment(text) for text in args.assignments)
    grid = dict(_parse_grid(text) for text in args.grid)
    seeds = parse_seeds(args.seeds)
    steps = _parse_count("--steps", args.steps)
    burn_in = _parse_count("--burn-in", args.burn_in)
    record_every = _parse_count("--record-every", args.record_every)
    density = None if args.density is None else _parse_number("--density", args.density)
    out = Path(args.out)
    try:
        # SIGTERM stops a sweep as Ctrl-C does, and a second signal cannot cut the stopping short.
        with interrupt_guard():
            dataset = sweep(
                grid,
                seeds,
                steps,
                params=base,
                burn_in=burn_in,
                record_every=record_every,
                address=args.address,
                out=out,
                progress=not args.no_progress,
                force=args.force,
                style=args.style,
                density=density,
            )
            # Everything is written: a signal from now on must not make it an interrupted sweep.
            args.on_finished()
    except SettingsMismatch as exc:
        differing = ", ".join(exc.differing)
        raise ValueError(
            f"{out} holds a sweep with different {differing}; pass --force to replace it"
        ) from None
    except KeyboardInterrupt as exc:
        print(
            f"murmurex sweep: interrupted; finished runs are kept in {out}, "
            "and the same command finishes the sweep",
            file=sys.stderr,
        )
        # As `murmurex run` ends: 130 for Ctrl-C, 143 for SIGTERM.
        return 128 + int(getattr(exc, "signum", signal.SIGINT))
    # sweep() has written the summary table and picture into DIR.
    total = int(np.prod(list(dataset.sizes.values())))
    failures = int(dataset.attrs["failures"])
    summary = f"{total} runs, {failures} failed"
    if failures:
        summary += f"; first error: {_first_failure(dataset)}"
    print(summary)
    print(f"wrote {out / SUMMARY_CSV} and {out / SUMMARY_PNG}")
    # Everything is written; the status tells a script that some runs need a look.
    return 1 if failures else 0


def _first_failure(dataset: Any) -> str:
    """The first failed run, named by its grid values and seed, and its error, in one line."""
    status = dataset["status"]
    at = tuple(np.argwhere(status.values == "failed")[0])
    run = ", ".join(f"{dim}={dataset[dim].values[i]}" for dim, i in zip(status.dims, at))
    return f"run {run}: {' '.join(str(dataset['error'].values[at]).split())}"


def _parse_grid(text: str) -> tuple[str, list[int | float]]:
    name, sep, values = text.partition("=")
    name = name.strip()
    if not sep or not name or not values.strip():
        raise ValueError(f"expected --grid FIELD=V1,V2,..., got {text!r}")
    return name, [parse_value(name, value) for value in values.split(",")]


def parse_seeds(text: str) -> range | list[int]:
    """Seeds from ``"A:B"`` (A to B-1) or a comma-separated list; a range is checked by its
    bounds and length, never listed."""
    from ..ensembles.ensemble import MAX_RUNS, SEED_LIMIT

    try:
        if ":" in text:
            start, _, stop = text.partition(":")
            seeds: range | list[int] = range(int(start), int(stop))
        else:
            seeds = [int(seed) for seed in text.split(",")]
    except ValueError:
        raise ValueError(
            f"--seeds expects A:B or a comma-separated list of integers, got {text!r}"
        ) from None
    if isinstance(seeds, range) and len(seeds):
        if seeds.start < 0 or seeds.stop > SEED_LIMIT:
            raise ValueError(f"--seeds {text}: seeds must lie in 0 .. {SEED_LIMIT - 1}")
        if len(seeds) > MAX_RUNS:
            raise ValueError(
                f"--seeds {text}: {len(seeds)} seeds is more than the {MAX_RUNS} runs a sweep takes"
            )
    return seeds


def _parse_count(option: str, text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise ValueError(f"{option} expects an integer, got {text!r}") from None


def _parse_number(option: str, text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise ValueError(f"{option} expects a number, got {text!r}") from None


def redraw_sweep(directory: str | os.PathLike[str], style: str = "paper") -> Path:
    """Redraw the summary picture and table of the sweep saved in ``directory`` in the named
    style; returns the PNG."""
    from ..ensembles.ensemble import load_sweep, write_summary_table
    from ..plot import save_sweep_figure

    out = Path(directory)
    dataset = load_sweep(out)
    write_summary_table(dataset, out)
    save_sweep_figure(dataset, out, style=style)
    return out / SUMMARY_PNG
