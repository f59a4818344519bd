"""The native run loops: a block of records, and a sweep task's run, as the Python that used to
take them defines them."""

import signal

import numpy as np
import pytest

import murmurex
from murmurex_lab import _native
from murmurex_lab.analysis.groups import group_labels
from murmurex_lab.core.observables import (
    OBSERVABLES,
    correlation_every,
    diameter,
    observe_arrays,
    radius_of_gyration,
)
from murmurex_lab.core.parameters import make_parameters
from murmurex_lab.recording.block import Block, frame_correlation_length

FIELDS = {"kN_BIRDS": 150, "kM": 6, "kPROBABILITY": 0.05, "kPT": 2.0, "kRT": 1.0}
SEED = 5


def make_sim(fields=FIELDS, seed=SEED):
    return murmurex.Simulation2d(make_parameters(fields), murmurex.MT19937(seed))


def test_a_block_holds_the_states_and_the_observables_the_python_measures_give():
    steps, every = 400, 40
    block = Block(11, FIELDS["kN_BIRDS"], True, record_every=every, steps=steps)
    assert block.record_to(make_sim(), 0, np.arange(0, steps + 1, every)) == steps
    reference, at = make_sim(), 0
    for row, step in enumerate(range(0, steps + 1, every)):
        reference.advance(step - at)
        at = step
        assert block.time[row] == step
        states = reference.states
        for column, name in enumerate(("x", "y", "vx", "vy")):
            np.testing.assert_array_equal(block.frames[name][row], states[:, column])
        np.testing.assert_array_equal(block.frames["status"][row], states[:, 4].astype(np.int8))
        np.testing.assert_array_equal(block.frames["leadership_countdown"][row],
                                      reference.timers[:, 0])
        expected = observe_arrays(states[:, 0:2], states[:, 2:4], states[:, 4])
        for name in OBSERVABLES:
            assert block.observables[name][row] == expected[name], (step, name)
        due = step % (correlation_every(FIELDS["kN_BIRDS"]) * every) == 0 or step == steps
        xi = block.observables["correlation_length"][row]
        if due:
            assert xi == pytest.approx(frame_correlation_length(states[:, 0:2], states[:, 2:4]),
                                       rel=1e-12, nan_ok=True)
        else:
            assert np.isnan(xi)
    assert np.isfinite(block.observables["correlation_length"]).any()


def test_the_recorded_correlation_length_has_the_same_bits_on_any_number_of_threads():
    steps, every = 300, 30
    recorded = []
    for xi_threads in (1, 3, 7):
        block = Block(11, FIELDS["kN_BIRDS"], True, record_every=every, steps=steps,
                      correlation_every=1)
        block.xi_threads = xi_threads
        block.record_to(make_sim(), 0, np.arange(0, steps + 1, every))
        recorded.append(block.observables["correlation_length"].copy())
    assert np.isfinite(recorded[0]).any()
    for other in recorded[1:]:
        np.testing.assert_array_equal(other, recorded[0])


class Alarm(Exception):
    pass


def test_a_signal_inside_a_block_leaves_it_at_a_whole_step_with_its_records_whole():
    fields = {"kN_BIRDS": 12, "kM": 3}
    sim = make_sim(fields)
    block = Block(3, 12, True, record_every=1, steps=None)

    def ring(signum, frame):
        raise Alarm()

    previous = signal.signal(signal.SIGALRM, ring)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.05)
        # The second record is far more steps away than the alarm lets it go.
        with pytest.raises(Alarm):
            block.record_to(sim, 0, np.array([0, 10**12], dtype=np.int64))
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert block.size == 1 and block.time[0] == 0
    assert 0 < block.step_at < 10**12
    reference = make_sim(fields)
    reference.advance(block.step_at)
    np.testing.assert_array_equal(sim.states, reference.states)
    np.testing.assert_array_equal(sim.timers, reference.timers)
    # The simulation is usable again: the block goes on from where it stood.
    stood = block.step_at
    assert block.record_to(sim, stood, np.array([stood + 3])) == stood + 3 == block.time[1]


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (lambda a: a.update(time=np.empty(3, dtype=np.int32)), "time must be a C-contiguous"),
        (lambda a: a.update(targets=np.array([5, 2], dtype=np.int64)), "ascending"),
        (lambda a: a.update(xi_due=np.ones(1, dtype=bool)), "one length"),
        (lambda a: a.update(frames=a["frames"][:6]), "7 per-bird variables"),
        (lambda a: a.update(progress=np.array([4, 0, -1, -1], dtype=np.int64)), "outside the block"),
        (lambda a: a.update(threads=0), "threads must be between 1 and 1024"),
    ],
    ids=["time dtype", "descending targets", "xi_due length", "frames", "row", "threads"],
)
def test_record_block_refuses_arrays_that_are_not_a_block(change, message):
    n = FIELDS["kN_BIRDS"]
    arguments = dict(
        targets=np.array([0, 2], dtype=np.int64), xi_due=np.zeros(2, dtype=bool),
        time=np.empty(3, dtype=np.int64),
        frames=tuple(np.empty((3, n), dtype=np.int8 if k == 4 else np.float64) for k in range(7)),
        observables=None, progress=np.zeros(4, dtype=np.int64), threads=1,
    )
    change(arguments)
    with pytest.raises((ValueError, TypeError), match=message):
        _native.record_block(make_sim(), **arguments)


def test_a_stopped_summary_says_so_and_a_finished_one_counts_the_turns():
    samples, xi = np.empty((7, 10)), np.empty(5)
    group, final = np.empty((3, 5)), np.empty(11)
    arguments = (100, 0, 10, 2, samples, xi, group, final)
    assert _native.run_summary(make_sim(), *arguments, stop=np.ones(1, dtype=np.uint8)) is None
    turns = _native.run_summary(make_sim(), *arguments)
    # Counted as the Python did: roles compared before and after every step.
    sim, expected = make_sim(), 0
    for _ in range(100):
        was = sim.status > 0.5
        sim.advance(1)
        expected += int(np.count_nonzero((sim.status > 0.5) & ~was))
    assert turns == expected > 0
    # A cohesive flock is its own largest group.
    assert samples[OBSERVABLES.index("group_count"), 1::2].max() == 1
    np.testing.assert_array_equal(group[0], xi)
    np.testing.assert_array_equal(group[1], samples[OBSERVABLES.index("gyration_radius"), 1::2])


def _split_flock(sizes, seed=3):
    """Start conditions of groups of the given sizes, each a jittered lattice (spacing 1) of its
    own heading, the groups hundreds of spacings apart: a flock that has split."""
    rng = np.random.default_rng(seed)
    parts = []
    for k, size in enumerate(sizes):
        side = int(np.ceil(np.sqrt(size)))
        cells = np.array([(i % side, i // side) for i in range(size)], dtype=float)
        where = cells + np.array([400.0 * k, -250.0 * k]) + rng.uniform(-0.2, 0.2, (size, 2))
        heading = rng.normal(size=2)
        parts.append(np.column_stack([where, heading + rng.normal(scale=0.6, size=(size, 2))]))
    return np.concatenate(parts)


@pytest.mark.parametrize("sizes", [(40, 25), (20, 35, 10), (30, 30)])
def test_a_summary_measures_the_largest_group_on_its_own_birds(sizes):

    fields = {"kN_BIRDS": sum(sizes), "kPROBABILITY": 0.0}
    start = _split_flock(sizes)
    sim = murmurex.Simulation2d(make_parameters(fields), murmurex.MT19937(1), start)
    samples, xi, group, final = np.empty((7, 2)), np.empty(2), np.empty((3, 2)), np.empty(11)
    _native.run_summary(sim, 2, 0, 1, 1, samples, xi, group, final)
    states = sim.states
    positions, velocities = states[:, 0:2], states[:, 2:4]
    labels = group_labels(positions)
    assert labels.max() == len(sizes) - 1, "the planted groups stay apart"
    mine = labels == 0
    expected = (frame_correlation_length(positions[mine], velocities[mine]),
                radius_of_gyration(positions[mine]), diameter(positions[mine]))
    assert tuple(final[8:]) == pytest.approx(expected, rel=1e-12)
    # The flock's own ξ and radius span the gaps between the groups.
    assert final[OBSERVABLES.index("gyration_radius")] > 3 * final[9]
    assert final[7] != pytest.approx(final[8])


@pytest.mark.parametrize("points", [
    np.array([[0.0, 0.0], [3.0, 4.0], [3.0, 4.0], [1.0, 1.0]]),     # a repeat, inside points
    np.array([[float(i), 2.0 * i] for i in range(6)]),              # collinear
    np.array([[np.cos(t), np.sin(t)] for t in np.linspace(0, 6.2, 50)]),  # all on the hull
    np.random.default_rng(0).normal(size=(200, 2)),
])
def test_the_summary_loop_diameter_is_the_largest_pairwise_distance(points):
    n = len(points)
    fields = {"kN_BIRDS": n, "kM": 2, "kPROBABILITY": 0.0, "kBOX_SIZE": 0.0}
    start = np.column_stack([points, np.ones((n, 1)), np.zeros((n, 1))])
    sim = murmurex.Simulation2d(make_parameters(fields), murmurex.MT19937(1), start)
    samples, xi, group, final = np.empty((7, 1)), np.empty(1), np.empty((3, 1)), np.empty(11)
    _native.run_summary(sim, 1, 0, 1, 1, samples, xi, group, final)
    p = sim.states[:, 0:2]
    mine = p[group_labels(p) == 0]
    brute = np.hypot(*(mine[:, None, :] - mine[None, :, :]).transpose(2, 0, 1)).max()
    assert final[10] == brute
