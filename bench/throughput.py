"""Throughput rows of `make bench`: the lab's loops against the bare engine doing the same work.

Each row sets one of the lab's ways of running flocks beside `Simulation2d.advance` of the same
parameters (the defaults with kN_BIRDS = N), seeds and steps, as wall-time medians [min-max] of
interleaved repeats:

- a sweep's task (`ensembles.task.run_summary`, record_every 10) against advance;
- `murmurex_lab.sweep` of 32 runs on P cores against the same 32 runs of advance spread over P
  threads, each in a child process pinned to the same P cores (the local cluster starts one
  worker per core it may use), and the sweep's speed-up over one core;
- the recording loop (`murmurex_lab.run` into a Zarr store, record_every 10) against advance, and
  the "in X s, recording included" that `murmurex run` prints;
- the whole `murmurex run` command on a tiny flock, start-up included.

bench/run.py calls `rows(quick)` and prints these rows in its table; run on its own,
`python bench/throughput.py [--quick]` prints them alone.
"""

from __future__ import annotations

import argparse
import contextlib
import functools
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from types import FrameType
from typing import Any

# Targets.
TASK_RATIO = 1.25
SWEEP_RATIO, SWEEP_ALLOWANCE = 1.3, 2.0  # sweep wall <= 1.3 x engine + 2 s
SPEEDUP_PER_CORE, SPEEDUP_UP_TO = 0.8, 8  # sweep speed-up over P = 1 >= 0.8 P, up to P = 8
RECORDING_RATIO = 1.2
COMMAND_SECONDS = 1.5

RECORD_EVERY = 10
TASK_CASES = ((300, 2000), (2000, 1000))  # (N, steps)
SWEEP_BIRDS, SWEEP_STEPS = 300, 2000
CORE_COUNTS = (1, 4, 8)  # and every core this process may use
# Runs as long as studies make them, the engine alone taking several seconds or more at each N:
# a run's fixed costs (its store made, the first and last records' correlation length, which at
# N = 2·10^5 alone costs some steps) are then spread as in real use. --quick keeps short runs.
RECORDING_CASES = ((300, 20000), (20000, 1000), (200000, 100))
QUICK_RECORDING_CASES = ((300, 5000), (20000, 150))
CLI_BIRDS, CLI_STEPS = 2000, 2000
TINY_COMMAND = ("run", "--birds", "10", "--steps", "10", "--no-progress")
# Limits on the children: generous beside today's run times, and what is read of their output.
CHILD_TIMEOUT = 900.0
TAIL_BYTES = 64 * 1024
RECORDED_SECONDS = re.compile(r" in ([0-9]+(?:\.[0-9]*)?) s, recording included")


@dataclass(frozen=True)
class Plan:
    repeats: int  # interleaved repeats of each timed case
    sweep_runs: int
    core_counts: tuple[int, ...]
    recording: tuple[tuple[int, int], ...]
    cli_repeats: int  # of the `murmurex run` figure, the slowest single case
    command_repeats: int  # of the tiny whole command


def core_counts(available: int, quick: bool) -> tuple[int, ...]:
    """The P to sweep on: 1, 4, 8 and all cores (1 and up to 4 with --quick), none above what
    this process may use."""
    wanted = (1, min(4, available)) if quick else (*CORE_COUNTS, available)
    return tuple(sorted({p for p in wanted if 1 <= p <= available}))


def plan_for(available: int, quick: bool) -> Plan:
    if quick:
        return Plan(repeats=2, sweep_runs=8, core_counts=core_counts(available, True),
                    recording=QUICK_RECORDING_CASES, cli_repeats=1, command_repeats=3)
    return Plan(repeats=3, sweep_runs=32, core_counts=core_counts(available, False),
                recording=RECORDING_CASES, cli_repeats=3, command_repeats=5)


def sweep_met(sweep_seconds: float, engine_seconds: float) -> bool:
    return sweep_seconds <= SWEEP_RATIO * engine_seconds + SWEEP_ALLOWANCE


def speedup_target(cores: int) -> float | None:
    """The speed-up over one core that a sweep on `cores` must reach; None where none is set."""
    return SPEEDUP_PER_CORE * cores if 1 < cores <= SPEEDUP_UP_TO else None


def recorded_seconds(output: str) -> float | None:
    """The X of the "... in X s, recording included" line that `murmurex run` prints."""
    found = RECORDED_SECONDS.findall(output)
    return float(found[-1]) if found else None


# ---------------------------------------------------------------- children

@dataclass
class Outcome:
    """A timed case: its wall seconds, or why it has none."""
    seconds: float | None
    output: str = ""
    problem: str = ""


def tail(handle: Any, limit: int = TAIL_BYTES) -> str:
    """At most the last `limit` bytes of an open binary file, as text."""
    size = handle.seek(0, os.SEEK_END)
    handle.seek(max(0, size - limit))
    return handle.read(limit).decode("utf-8", errors="replace")


def last_line(text: str) -> str:
    lines = [line.strip() for line in text.replace("\r", "\n").splitlines() if line.strip()]
    return lines[-1] if lines else "no output"


def run_child(command: Sequence[str], timeout: float = CHILD_TIMEOUT,
              cwd: str | os.PathLike[str] | None = None,
              env: dict[str, str] | None = None) -> Outcome:
    """Run `command` with its output in files (only their tails are read) and a timeout, killed
    at the timeout or if this process is interrupted. The wall time includes the start-up."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.perf_counter()
        try:
            done = subprocess.run(list(command), stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  cwd=cwd, env=env, timeout=timeout, check=False)
        except subprocess.TimeoutExpired:
            return Outcome(None, tail(out), f"timed out after {timeout:g} s")
        seconds = time.perf_counter() - started
        output = tail(out)
        if done.returncode != 0:
            return Outcome(None, output, f"exit status {done.returncode}: {last_line(tail(err))}")
        return Outcome(seconds, output)


def pinned_child(kind: str, cores: Sequence[int], runs: int, out: Path) -> Outcome:
    """A sweep or its engine peer in a child pinned to `cores`, timed by the child itself."""
    command = [sys.executable, str(Path(__file__).resolve()), "--child", kind,
               "--cores", ",".join(map(str, cores)), "--runs", str(runs), "--out", str(out)]
    outcome = run_child(command)
    if outcome.seconds is None:
        return outcome
    try:
        report = json.loads(last_line(outcome.output))
        seconds, workers = float(report["seconds"]), int(report["workers"])
    except (ValueError, KeyError, TypeError):
        problem = f"no timing in its output: {last_line(outcome.output)}"
        return Outcome(None, outcome.output, problem)
    if workers != len(cores):
        return Outcome(None, outcome.output, f"ran on {workers} workers, not {len(cores)}")
    return Outcome(seconds, outcome.output)


def _child(argv: Sequence[str]) -> int:
    """Pin this process, then time a sweep or the bare engine; print one JSON line."""
    # Inherited dispositions may be "ignore": this child stops when told to.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    parser = argparse.ArgumentParser()
    parser.add_argument("--child", choices=("sweep", "engine"), required=True)
    parser.add_argument("--cores", required=True)
    parser.add_argument("--runs", type=int, required=True)
    parser.add_argument("--out", type=Path, required=True)
    args = parser.parse_args(argv)
    cores = {int(c) for c in args.cores.split(",")}
    # Before anything starts a thread: the cluster counts its workers from this.
    os.sched_setaffinity(0, cores)
    seeds = range(args.runs)
    if args.child == "sweep":
        import murmurex_lab
        from murmurex_lab.ensembles.cluster import worker_count

        started = time.perf_counter()
        ds = murmurex_lab.sweep({"kN_BIRDS": [SWEEP_BIRDS]}, seeds, SWEEP_STEPS,
                                record_every=RECORD_EVERY, out=args.out, progress=False)
        seconds = time.perf_counter() - started
        if ds.attrs["failures"]:
            print(f"{ds.attrs['failures']} of {args.runs} runs failed", file=sys.stderr)
            return 1
        workers = worker_count()
    else:
        from concurrent.futures import ThreadPoolExecutor

        params = default_params(SWEEP_BIRDS)

        def bare(seed: int) -> None:
            engine(params, seed, SWEEP_STEPS)

        started = time.perf_counter()
        # advance releases the interpreter lock: the runs overlap as a sweep's do.
        with ThreadPoolExecutor(max_workers=len(cores)) as pool:
            list(pool.map(bare, seeds))
        seconds = time.perf_counter() - started
        workers = len(os.sched_getaffinity(0))
    print(json.dumps({"seconds": seconds, "workers": workers}), flush=True)
    return 0


# ---------------------------------------------------------------- timing

def default_params(n: int) -> Any:
    import murmurex

    params = murmurex.Parameters()
    params.kN_BIRDS = n
    return params


def engine(params: Any, seed: int, steps: int) -> None:
    import murmurex

    murmurex.Simulation2d(params, murmurex.MT19937(seed)).advance(steps)


def timed_engine(n: int, steps: int) -> Outcome:
    """The bare engine's run of `n` birds, seed 0, `steps` steps, construction included."""
    params = default_params(n)
    started = time.perf_counter()
    engine(params, 0, steps)
    return Outcome(time.perf_counter() - started)


@dataclass
class Samples:
    """The wall seconds of one case over the repeats, or the first reason it has none."""
    seconds: list[float] = field(default_factory=list)
    problem: str = ""


def interleave(cases: dict[str, Callable[[], Outcome]], repeats: int) -> dict[str, Samples]:
    """Each case `repeats` times, in an order that rotates from repeat to repeat, so that a
    change of the machine's load falls on every case alike. A case that fails is not tried
    again."""
    samples = {name: Samples() for name in cases}
    names = list(cases)
    for repeat in range(repeats):
        for offset in range(len(names)):
            name = names[(repeat + offset) % len(names)]
            if samples[name].problem:
                continue
            outcome = cases[name]()
            if outcome.seconds is None:
                samples[name].problem = outcome.problem
            else:
                samples[name].seconds.append(outcome.seconds)
    return samples


@contextlib.contextmanager
def terminated_as_exit() -> Iterator[None]:
    """SIGTERM raises SystemExit while children run, so that the running child is killed too."""
    def stop(signum: int, frame: FrameType | None) -> None:
        raise SystemExit(128 + signum)

    previous = signal.signal(signal.SIGTERM, stop)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


# ---------------------------------------------------------------- rows

def ratio_row(check: str, n: int, top: Samples, bottom: Samples, names: tuple[str, str],
              detail: str, target: str, met: Callable[[float, float], bool] | None) -> Any:
    """A row of `top` / `bottom`, or one saying which of them could not be measured."""
    from run import Ratio, Row, spread

    for name, samples in zip(names, (top, bottom)):
        if samples.problem:
            return Row(check, "default", n, "not measured", f"{name}: {samples.problem}", target,
                       False if met is not None else None)
    ratio = Ratio(top.seconds, bottom.seconds)
    times = f"s: {names[0]} {spread(top.seconds, 1, 2)}, {names[1]} {spread(bottom.seconds, 1, 2)}"
    verdict = None if met is None else met(statistics.median(top.seconds),
                                           statistics.median(bottom.seconds))
    return Row(check, "default", n, ratio.text(2), f"{detail}; {times}" if detail else times,
               target, verdict)


def task_rows(plan: Plan) -> list[Any]:
    from murmurex_lab.ensembles.task import run_summary

    def task(n: int, steps: int) -> Outcome:
        started = time.perf_counter()
        summary = run_summary({"kN_BIRDS": n}, 0, steps, record_every=RECORD_EVERY)
        if summary["status"] != "ok":
            return Outcome(None, problem=summary["error"])
        return Outcome(time.perf_counter() - started)

    cases: dict[str, Callable[[], Outcome]] = {}
    for n, steps in TASK_CASES:
        cases[f"task {n}"] = functools.partial(task, n, steps)
        cases[f"engine {n}"] = functools.partial(timed_engine, n, steps)
    samples = interleave(cases, plan.repeats)
    return [ratio_row("sweep task run_summary / advance (wall)", n, samples[f"task {n}"],
                      samples[f"engine {n}"], ("task", "engine"),
                      f"{steps:,} steps, record_every {RECORD_EVERY}", f"<= {TASK_RATIO}",
                      lambda top, bottom: top <= TASK_RATIO * bottom)
            for n, steps in TASK_CASES]


def sweep_rows(plan: Plan, scratch: Path) -> list[Any]:
    from run import Ratio, Row

    available = sorted(os.sched_getaffinity(0))
    counter = iter(range(1 << 30))

    def child(kind: str, cores: int) -> Outcome:
        out = scratch / f"{kind}-{next(counter)}"
        return pinned_child(kind, available[:cores], plan.sweep_runs, out)

    cases: dict[str, Callable[[], Outcome]] = {}
    for p in plan.core_counts:
        for kind in ("sweep", "engine"):
            cases[f"{kind} {p}"] = functools.partial(child, kind, p)
    samples = interleave(cases, plan.repeats)
    runs = plan.sweep_runs
    target = f"<= {SWEEP_RATIO}x engine + {SWEEP_ALLOWANCE:g} s"
    rows = [ratio_row(f"sweep of {runs} runs / engine on {p} core{'s' * (p > 1)} (wall)",
                      SWEEP_BIRDS, samples[f"sweep {p}"], samples[f"engine {p}"],
                      ("sweep", "engine"),
                      f"{SWEEP_STEPS:,} steps, {_cores_text(available[:p])}", target,
                      sweep_met)
            for p in plan.core_counts]
    one = samples.get("sweep 1")
    for p in plan.core_counts:
        if p == 1:
            continue
        goal = speedup_target(p)
        check = f"sweep speed-up on {p} cores over 1 (wall)"
        text = f">= {goal:g}" if goal is not None else ""
        many = samples[f"sweep {p}"]
        if one is None or one.problem or many.problem:
            rows.append(Row(check, "default", SWEEP_BIRDS, "not measured",
                            "a sweep it compares did not finish", text,
                            None if goal is None else False))
            continue
        speedup = Ratio(one.seconds, many.seconds)
        engine_one, engine_many = samples["engine 1"], samples[f"engine {p}"]
        detail = ""
        if not engine_one.problem and not engine_many.problem:
            detail = f"engine alone x{Ratio(engine_one.seconds, engine_many.seconds).value:.2f}"
        rows.append(Row(check, "default", SWEEP_BIRDS, speedup.text(2), detail, text,
                        None if goal is None else speedup.value >= goal))
    return rows


def _cores_text(cores: Sequence[int]) -> str:
    if len(cores) == 1:
        return f"core {cores[0]}"
    if list(cores) == list(range(cores[0], cores[-1] + 1)):
        return f"cores {cores[0]}-{cores[-1]}"
    return f"cores {','.join(map(str, cores))}"


def recording_rows(plan: Plan, scratch: Path) -> list[Any]:
    from murmurex_lab import run

    counter = iter(range(1 << 30))

    def record(n: int, steps: int) -> Outcome:
        store = scratch / f"run-{next(counter)}.zarr"
        started = time.perf_counter()
        run({"kN_BIRDS": n}, seed=0, steps=steps, record_every=RECORD_EVERY, out=store,
            progress=False)
        return Outcome(time.perf_counter() - started)

    cases: dict[str, Callable[[], Outcome]] = {}
    for n, steps in plan.recording:
        cases[f"run {n}"] = functools.partial(record, n, steps)
        cases[f"engine {n}"] = functools.partial(timed_engine, n, steps)
    samples = interleave(cases, plan.repeats)
    return [ratio_row("recording loop run(out=store) / advance (wall)", n, samples[f"run {n}"],
                      samples[f"engine {n}"], ("run", "engine"),
                      f"{steps:,} steps, record_every {RECORD_EVERY}, into a Zarr store",
                      f"<= {RECORDING_RATIO}", lambda top, bottom: top <= RECORDING_RATIO * bottom)
            for n, steps in plan.recording]


def command(*args: str) -> list[str]:
    return [sys.executable, "-m", "murmurex_lab", *args]


def cli_rows(plan: Plan, scratch: Path) -> list[Any]:
    """`murmurex run`'s own figure beside the engine, and the tiny command's whole wall time."""
    from run import Row, spread

    counter = iter(range(1 << 30))
    whole: list[float] = []

    def figure() -> Outcome:
        out = scratch / f"cli-{next(counter)}"
        outcome = run_child(command("run", "--birds", str(CLI_BIRDS), "--steps", str(CLI_STEPS),
                                    "--record-every", str(RECORD_EVERY), "--out", str(out)),
                            cwd=scratch)
        if outcome.seconds is None:
            return outcome
        seconds = recorded_seconds(outcome.output)
        if seconds is None:
            problem = f"no '... in X s' line: {last_line(outcome.output)}"
            return Outcome(None, outcome.output, problem)
        whole.append(outcome.seconds)
        return Outcome(seconds)

    engine_run = functools.partial(timed_engine, CLI_BIRDS, CLI_STEPS)
    samples = interleave({"figure": figure, "engine": engine_run}, plan.cli_repeats)
    flags = f"--birds {CLI_BIRDS} --steps {CLI_STEPS} --record-every {RECORD_EVERY}"
    rows = [ratio_row("murmurex run's 'in X s, recording included' / advance (wall)", CLI_BIRDS,
                      samples["figure"], samples["engine"], ("X", "engine"),
                      f"{flags}; whole command {spread(whole, 1, 1)} s" if whole else flags,
                      "", None)]

    def tiny_command() -> Outcome:
        out = scratch / f"tiny-{next(counter)}"
        return run_child(command(*TINY_COMMAND, "--out", str(out)), cwd=scratch)

    tiny = interleave({"tiny": tiny_command}, plan.command_repeats)["tiny"]
    check = f"murmurex {' '.join(TINY_COMMAND)} (whole command, wall)"
    target = f"<= {COMMAND_SECONDS:g} s"
    if tiny.problem:
        rows.append(Row(check, "default", 10, "not measured", tiny.problem, target, False))
    else:
        rows.append(Row(check, "default", 10, f"{spread(tiny.seconds, 1, 2)} s",
                        f"median of {len(tiny.seconds)}, each into a fresh --out, start-up "
                        "included",
                        target, statistics.median(tiny.seconds) <= COMMAND_SECONDS))
    return rows


def _load() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min)"


def rows(quick: bool) -> list[Any]:
    """Measure every throughput row, saying what it does as it goes; the rows for the table."""
    available = len(os.sched_getaffinity(0))
    plan = plan_for(available, quick)
    print(f"\nthroughput rows: wall-time medians [min-max] of {plan.repeats} interleaved repeats "
          f"against advance of the same run; {available} cores available to this process "
          f"({os.cpu_count()} CPUs), sweeps of {plan.sweep_runs} runs on P = "
          f"{', '.join(map(str, plan.core_counts))}; load average {_load()}", flush=True)
    sections: list[tuple[str, Callable[[Path], list[Any]]]] = [
        ("sweep task", lambda scratch: task_rows(plan)),
        ("sweep on P cores", lambda scratch: sweep_rows(plan, scratch)),
        ("recording loop", lambda scratch: recording_rows(plan, scratch)),
        ("murmurex run", lambda scratch: cli_rows(plan, scratch)),
    ]
    found: list[Any] = []
    with terminated_as_exit():
        for name, measure in sections:
            started = time.perf_counter()
            with tempfile.TemporaryDirectory(prefix="murmurex-bench-") as scratch:
                made = measure(Path(scratch))
            print(f"  {name}: {len(made)} rows in {time.perf_counter() - started:,.0f} s; "
                  f"load average {_load()}", flush=True)
            found.extend(made)
    return found


def main() -> int:
    if "--child" in sys.argv[1:]:
        return _child(sys.argv[1:])
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer repeats and runs: a smoke run, not a measurement")
    args = parser.parse_args()
    from run import print_table

    print_table(rows(args.quick))
    return 0


if __name__ == "__main__":
    sys.exit(main())
