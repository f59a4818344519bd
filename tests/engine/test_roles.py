"""Leader/follower transitions of a step, observed through the status and timers views."""

import math
import random

import numpy as np
import pytest

import murmurex

DT = 0.1
PT = 700.0
RT = 800.0


def make_sim(start, seed=1, **fields):
    start = np.asarray(start, dtype=np.float64)
    params = murmurex.Parameters()
    params.kN_BIRDS = len(start)
    for name, value in fields.items():
        setattr(params, name, value)
    return murmurex.Simulation2d(params, murmurex.MT19937(seed), start)


def canonical_draws(seed, count):
    """The engine's draw_canonical sequence, from an independent MT19937 (CPython's)."""
    words = [seed]
    for i in range(1, 624):
        prev = words[-1]
        words.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    mt = random.Random()
    mt.setstate((3, (*words, 624), None))
    draws = []
    for _ in range(count):
        low = mt.getrandbits(32) >> 11
        high = mt.getrandbits(32)
        draws.append(((high << 21) | low) * 2.0**-53)
    return draws


def probability_near(u, relation):
    """kPROBABILITY nearest `u` whose per-step value (p / dt) * dt is above, equal to or below u.

    Returns the field value and that per-step value.
    """
    ulps = [u]
    for _ in range(8):
        ulps = [math.nextafter(ulps[0], 0.0), *ulps, math.nextafter(ulps[-1], 1.0)]
    order = reversed(ulps) if relation == "below" else ulps
    for p in order:
        per_step = (p / DT) * DT
        if {"above": per_step > u, "equal": per_step == u, "below": per_step < u}[relation]:
            return p, per_step
    raise AssertionError(f"no kPROBABILITY {relation} {u!r}")


def test_draw_oracle_reproduces_reference_stream():
    assert canonical_draws(42, 2) == [0.7965429842878459, 0.18343478789336842]


# Subject 0 at the origin, its nearest neighbour 1 at distance 3 (d^2 = 9), and six more free
# followers far out. Every agent after the subject draws once, so their turns reveal how many
# draws the subject took.
SEED = 12
POPULATION = [[0.0, 0.0, 0.0, 0.0], [3.0, 0.0, 0.0, 0.0]] + [
    [40.0 * k, 0.0, 0.0, 0.0] for k in range(1, 7)
]

# role now (Status, TL, TR), field overrides, turn_probability relative to the first draw,
# then the expected (Status', TL', TR') and number of draws.
ROLE_CASES = {
    "1-leader-keeps-role": ((1.0, 5.0, 0.0), {}, "equal", (1.0, 5.0 - DT, 0.0), 0),
    "1-leader-keeps-refractory-value": ((1.0, 5.0, 2.5), {}, "equal", (1.0, 5.0 - DT, 2.5), 0),
    "1-status-above-half-leads": ((0.75, 5.0, 0.0), {}, "equal", (1.0, 5.0 - DT, 0.0), 0),
    "1-neighbour-on-range-edge": ((1.0, 5.0, 0.0), {"kPD": 9.0}, "equal", (1.0, 5.0 - DT, 0.0), 0),
    "2-countdown-zero": ((1.0, 0.0, 0.0), {}, "equal", (0.0, 0.0, RT), 0),
    "2-countdown-just-below-zero": ((1.0, -9.07e-11, 0.0), {}, "equal", (0.0, 0.0, RT), 0),
    "2-neighbour-out-of-range": ((1.0, 5.0, 0.0), {"kPD": 8.999}, "equal", (0.0, 0.0, RT), 0),
    "2-custom-refractory-time": ((1.0, 0.0, 0.0), {"kRT": 12.5}, "equal", (0.0, 0.0, 12.5), 0),
    "3-refractory-counts-down": ((0.0, 0.0, 5.0), {}, "equal", (0.0, 0.0, 5.0 - DT), 0),
    "3-refractory-clamps-at-zero": ((0.0, 0.0, 0.05), {}, "equal", (0.0, 0.0, 0.0), 0),
    "3-status-half-follows": ((0.5, 3.0, 5.0), {}, "equal", (0.0, 3.0, 5.0 - DT), 0),
    "4-free-follower-turns": ((0.0, 0.0, 0.0), {}, "above", (1.0, PT, 0.0), 1),
    "4-negative-refractory-is-free": ((0.0, 2.0, -1.0), {}, "above", (1.0, PT, -1.0), 1),
    "5-tie-does-not-turn": ((0.0, 2.0, 0.0), {}, "equal", (0.0, 2.0, 0.0), 1),
    "5-free-follower-stays": ((0.0, 0.0, -1.0), {}, "below", (0.0, 0.0, -1.0), 1),
}


@pytest.mark.parametrize(
    "now, overrides, draw_vs_probability, expected, draws",
    ROLE_CASES.values(),
    ids=ROLE_CASES.keys(),
)
def test_role_transition_table(now, overrides, draw_vs_probability, expected, draws):
    u = canonical_draws(SEED, 9)
    probability, turn_probability = probability_near(u[0], draw_vs_probability)
    sim = make_sim(POPULATION, seed=SEED, kM=2, kPROBABILITY=probability, **overrides)
    sim.status[0] = now[0]
    sim.timers[0] = now[1:]

    sim.update()

    assert (sim.status[0], *sim.timers[0]) == expected

    def followers_after(subject_draws):
        rows = []
        for j in range(1, len(POPULATION)):
            turned = turn_probability > u[subject_draws + j - 1]
            rows.append((1.0, PT, 0.0) if turned else (0.0, 0.0, 0.0))
        return rows

    observed = [(sim.status[j], *sim.timers[j]) for j in range(1, len(POPULATION))]
    assert observed == followers_after(draws)
    # The fixture can tell the two draw counts apart.
    assert followers_after(0) != followers_after(1)


@pytest.mark.parametrize(
    "moved, position, demoted",
    [
        ("nearest", (50.0, 0.0), True),
        ("nearest", (6.0, 8.0), False),  # d^2 = 100 = kPD exactly
        ("nearest", (6.0, 8.001), True),
        ("other", (0.0, -50.0), False),
    ],
)
def test_leader_distance_uses_delayed_choice_and_current_positions(moved, position, demoted):
    # Delayed frame: nearest is agent 1 at 3, agent 2 at 5. Only the current frame moves.
    sim = make_sim(
        [[0.0, 0.0, 0.0, 0.0], [3.0, 0.0, 0.0, 0.0], [0.0, -5.0, 0.0, 0.0]],
        kM=1,
        kPD=100.0,
        kPROBABILITY=0.0,
    )
    sim.status[0] = 1.0
    sim.timers[0, 0] = 5.0
    sim.positions[1 if moved == "nearest" else 2] = position

    sim.update()

    if demoted:
        assert (sim.status[0], *sim.timers[0]) == (0.0, 0.0, RT)
    else:
        assert (sim.status[0], *sim.timers[0]) == (1.0, 5.0 - DT, 0.0)


def test_default_leadership_lasts_7001_frames_then_8000_refractory_steps():
    # Zero forces keep the pair in place, so only the countdowns end a role.
    sim = make_sim(
        [[0.0, 0.0, 0.0, 0.0], [1.0, 0.0, 0.0, 0.0]],
        kM=1,
        kREP=0.0,
        kALI=0.0,
        kATT=0.0,
        kPROBABILITY=1.0,
    )
    frames = 15003
    status = np.empty(frames + 1)
    timers = np.empty((frames + 1, 2))
    status[0], timers[0] = sim.status[0], sim.timers[0]
    for k in range(1, frames + 1):
        sim.update()
        status[k], timers[k] = sim.status[0], sim.timers[0]

    expected_status = np.zeros(frames + 1)
    expected_status[1:7002] = 1.0
    expected_status[15003] = 1.0
    np.testing.assert_array_equal(status, expected_status)

    leadership = PT
    for _ in range(7000):
        leadership = leadership - DT
    assert timers[1, 0] == PT
    assert timers[7000, 0] > 0.0
    assert timers[7001, 0] == leadership <= 0.0
    np.testing.assert_array_equal(timers[1:7002, 1], 0.0)

    assert tuple(timers[7002]) == (0.0, RT)
    np.testing.assert_array_equal(timers[7002:15003, 0], 0.0)
    assert timers[15001, 1] > 0.0
    assert timers[15002, 1] == 0.0
    assert tuple(timers[15003]) == (PT, 0.0)


def test_zero_probability_never_turns():
    start = np.random.default_rng(5).uniform(-30.0, 30.0, size=(40, 4))
    quiet = make_sim(start, kPROBABILITY=0.0)
    lively = make_sim(start, kPROBABILITY=0.01)
    lively_turned = False
    for _ in range(300):
        quiet.update()
        lively.update()
        np.testing.assert_array_equal(quiet.status, 0.0)
        np.testing.assert_array_equal(quiet.timers, 0.0)
        lively_turned |= bool(lively.status.any())
    assert lively_turned


@pytest.mark.parametrize("probability", [1.0, 3.5])
def test_certain_turn_takes_every_free_follower_at_its_first_free_step(probability):
    start = np.random.default_rng(9).uniform(-10.0, 10.0, size=(6, 4))
    sim = make_sim(start, kM=2, kPROBABILITY=probability)
    # Refractory countdowns to 0.1, 0.25 and 1e-300 reach 0.0 after 1, 3 and 1 steps.
    sim.timers[:, 1] = [0.0, 0.1, 0.25, -2.0, 1e-300, 0.0]
    first_free_step = [1, 2, 4, 1, 2, 1]
    turned_at = [None] * 6
    for step in range(1, 6):
        sim.update()
        for i in range(6):
            if sim.status[i] == 1.0 and turned_at[i] is None:
                turned_at[i] = step
                assert sim.timers[i, 0] == PT
    assert turned_at == first_free_step


@pytest.mark.parametrize(
    "fields, statuses, refractory_at_frame_2",
    [
        ({"kPD": -1.0}, [1.0, 0.0, 0.0, 0.0], RT),
        ({"kPT": 0.0}, [1.0, 0.0, 0.0, 0.0], RT),
        ({"kPT": -5.0}, [1.0, 0.0, 0.0, 0.0], RT),
        ({"kPT": 0.0, "kRT": 0.0}, [1.0, 0.0, 1.0, 0.0], 0.0),
        ({"kPD": -1.0, "kRT": -3.0}, [1.0, 0.0, 1.0, 0.0], -3.0),
    ],
    ids=["negative-distance", "zero-time", "negative-time", "no-refractory", "negative-refractory"],
)
def test_leadership_that_cannot_persist_lasts_one_frame(fields, statuses, refractory_at_frame_2):
    # Co-located and motionless: even a zero distance fails a negative kPD.
    sim = make_sim(
        [[0.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0]],
        kM=1,
        kREP=0.0,
        kALI=0.0,
        kATT=0.0,
        kPROBABILITY=1.0,
        **fields,
    )
    observed = []
    for step in range(1, 5):
        sim.update()
        observed.append(sim.status[0])
        if step == 2:
            assert tuple(sim.timers[0]) == (0.0, refractory_at_frame_2)
    assert observed == statuses
