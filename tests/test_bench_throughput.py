"""The helpers behind the benchmark's throughput rows: which cores, which verdicts, and children
that are bounded in time and output. The rows themselves are measured on demand (`make bench`),
never as a test.
"""

import os
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("scipy")  # bench/run.py's NumPy peer, whose table the rows join
# Appended, not prepended: the benchmark folder must not shadow any other module.
sys.path.append(str(Path(__file__).resolve().parent.parent / "bench"))
import throughput  # noqa: E402

# Children here rely on SIGTERM's default action only; set it, since a disposition may be inherited.
CHILD_PRELUDE = "import signal, sys, time; signal.signal(signal.SIGTERM, signal.SIG_DFL); "


@pytest.mark.parametrize(
    ("available", "quick", "expected"),
    [
        (1, False, (1,)),
        (2, False, (1, 2)),
        (6, False, (1, 4, 6)),
        (8, False, (1, 4, 8)),
        (15, False, (1, 4, 8, 15)),
        (1, True, (1,)),
        (2, True, (1, 2)),
        (15, True, (1, 4)),
    ],
)
def test_core_counts_skip_what_is_not_available(available, quick, expected):
    assert throughput.core_counts(available, quick) == expected


@pytest.mark.parametrize(
    ("sweep", "engine", "met"),
    [(8.5, 5.0, True), (8.51, 5.0, False), (2.0, 0.0, True), (2.01, 0.0, False)],
)
def test_sweep_target_is_a_ratio_plus_an_allowance(sweep, engine, met):
    assert throughput.sweep_met(sweep, engine) is met


@pytest.mark.parametrize(("cores", "goal"), [(1, None), (2, 1.6), (8, 6.4), (9, None), (15, None)])
def test_speedup_target_holds_up_to_eight_cores(cores, goal):
    assert throughput.speedup_target(cores) == (None if goal is None else pytest.approx(goal))


@pytest.mark.parametrize(
    ("output", "seconds"),
    [
        ("ran 2000 steps of 2000 birds in 31.4 s, recording included\nwrote runs/x\n", 31.4),
        ("finished the resumed run of 10 steps of 10 birds in 0.0 s, recording included\n", 0.0),
        ("ran 10 steps of 10 birds in 12 s, recording included", 12.0),
        ("wrote runs/x/run.json\n", None),
        ("ran 10 steps of 10 birds in s, recording included", None),
    ],
)
def test_recorded_seconds_are_read_from_the_commands_line(output, seconds):
    assert throughput.recorded_seconds(output) == seconds


def test_interleave_rotates_the_order_and_drops_a_failed_case():
    calls = []

    def case(name, fails=False):
        def call():
            calls.append(name)
            return throughput.Outcome(None, problem="broke") if fails else throughput.Outcome(1.0)
        return call

    samples = throughput.interleave({"a": case("a"), "b": case("b", fails=True), "c": case("c")}, 3)
    assert calls == ["a", "b", "c", "c", "a", "c", "a"]
    assert samples["a"].seconds == [1.0, 1.0, 1.0] and not samples["a"].problem
    assert samples["b"].seconds == [] and samples["b"].problem == "broke"


@pytest.mark.parametrize(
    ("code", "timeout", "problem"),
    [
        ("time.sleep(60)", 1.0, "timed out after 1 s"),
        ("print('partial'); sys.exit('no cluster here')", 30.0, "exit status 1: no cluster here"),
    ],
)
@pytest.mark.timeout(60)
def test_a_child_that_hangs_or_fails_gives_a_reason_not_a_time(code, timeout, problem):
    started = time.monotonic()
    outcome = throughput.run_child([sys.executable, "-c", CHILD_PRELUDE + code], timeout=timeout)
    assert outcome.seconds is None and outcome.problem == problem
    assert time.monotonic() - started < 30


@pytest.mark.timeout(60)
def test_only_the_tail_of_a_childs_output_is_read():
    code = "sys.stdout.write('x' * (4 << 20) + 'last line\\n')"
    outcome = throughput.run_child([sys.executable, "-c", CHILD_PRELUDE + code], timeout=30)
    assert outcome.seconds is not None and outcome.seconds > 0
    assert len(outcome.output) == throughput.TAIL_BYTES
    assert throughput.last_line(outcome.output).endswith("last line")


@pytest.mark.timeout(60)
def test_pinned_engine_child_times_itself_on_its_cores(tmp_path):
    core = min(os.sched_getaffinity(0))
    outcome = throughput.pinned_child("engine", [core], 1, tmp_path / "engine")
    assert outcome.problem == "" and outcome.seconds is not None and outcome.seconds > 0


def at_most(top, bottom):
    return top <= bottom


@pytest.mark.parametrize(
    ("slow", "judge", "measured", "met"),
    [
        (throughput.Samples([2.0, 4.0, 6.0]), at_most, "2.00 [0.67-6.00]", False),
        (throughput.Samples([0.5, 1.0, 1.5]), at_most, "0.50 [0.17-1.50]", True),
        (throughput.Samples([0.5, 1.0, 1.5]), None, "0.50 [0.17-1.50]", None),
        (throughput.Samples([], "timed out after 900 s"), at_most, "not measured", False),
        (throughput.Samples([], "timed out after 900 s"), None, "not measured", None),
    ],
)
def test_ratio_row_gives_the_ratio_of_medians_or_says_what_is_missing(slow, judge, measured, met):
    row = throughput.ratio_row("x / y", 10, slow, throughput.Samples([1.0, 2.0, 3.0]),
                               ("slow", "fast"), "", "<= 1", judge)
    assert (row.measured, row.met) == (measured, met)
    if slow.problem:
        assert row.detail == f"slow: {slow.problem}"
    else:
        assert row.detail.startswith("s: slow ") and ", fast 2.00 [1.00-3.00]" in row.detail
