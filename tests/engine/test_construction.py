import math
import sys

import numpy as np
import pytest

import murmurex

NAN = float("nan")
INF = float("inf")
ROW_COUNT_MESSAGE = "^Initial conditions row count must match kN_BIRDS$"
ROWS_N3 = [[0, 0, 1, 0], [1, 0, 0, 1], [2, 2, 0, 0]]


def reference_generator(seed: int) -> np.random.MT19937:
    """NumPy's MT19937 put into the state of the standard 32-bit seeding."""
    key = [seed]
    for i in range(1, 624):
        prev = key[-1]
        key.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    generator = np.random.MT19937()
    generator.state = {
        "bit_generator": "MT19937",
        "state": {"key": np.array(key, dtype=np.uint32), "pos": 624},
    }
    return generator


def reference_start_positions(seed: int, n: int, box: float) -> list[list[float]]:
    raw = [int(word) for word in reference_generator(seed).random_raw(4 * n)]
    half_box = float(np.float32(box)) * 0.5
    lo, hi = -half_box, half_box
    values = []
    for low, high in zip(raw[0::2], raw[1::2]):
        canonical = (high * 2**21 + (low >> 11)) * 2.0**-53
        values.append(canonical * (hi - lo) + lo)
    return [values[2 * i: 2 * i + 2] for i in range(n)]


def test_seed_42_start_state(params):
    sim = murmurex.Simulation2d(params(), murmurex.MT19937(42))
    assert sim.positions[:3].tolist() == [
        [59.30859685756917, -63.313042421326315],
        [55.938199522532216, 19.37003231601129],
        [-10.83344849031333, -80.00501589123186],
    ]
    assert not sim.velocities.any()
    assert not sim.status.any()
    assert not sim.timers.any()


def test_reference_generator_reproduces_published_outputs():
    assert reference_generator(5489).random_raw(3).tolist() == [3499211612, 581869302, 3890346734]
    assert reference_generator(42).random_raw(4).tolist() == [
        1608637542, 3421126067, 4083286876, 787846414]


@pytest.mark.parametrize(
    ("seed", "n", "box"),
    [(42, 200, 200.0), (0, 17, 0.1), (4294967295, 400, 1e6), (2**31, 5, 7.0), (1, 320, 3.0)],
)
def test_random_placement_follows_the_seeded_sequence(params, seed, n, box):
    sim = murmurex.Simulation2d(params(kN_BIRDS=n, kBOX_SIZE=box), murmurex.MT19937(seed))
    assert sim.positions.tolist() == reference_start_positions(seed, n, box)
    half = float(np.float32(box)) / 2
    assert (np.abs(sim.positions) <= half).all()


def test_construction_leaves_the_generator_untouched(params):
    generator = murmurex.MT19937(42)
    first = murmurex.Simulation2d(params(), generator)
    first.update()
    murmurex.Simulation2d(params(kN_BIRDS=3), generator, np.zeros((3, 4)))
    second = murmurex.Simulation2d(params(), generator)
    fresh = murmurex.Simulation2d(params(), murmurex.MT19937(42))
    assert np.array_equal(second.states, fresh.states)
    for sim in (second, fresh):
        sim.update()
    assert np.array_equal(first.states, second.states)
    assert np.array_equal(second.states, fresh.states)


def test_later_changes_to_the_record_do_not_reach_the_simulation(params):
    record = params(kN_BIRDS=10)
    sim = murmurex.Simulation2d(record, murmurex.MT19937(3))
    before = sim.states.copy()
    record.kN_BIRDS = 4
    record.kBOX_SIZE = 1.0
    record.kBUFFER_CYCLES = 0
    assert sim.states.shape == (10, 5)
    assert sim.timers.shape == (10, 2)
    assert np.array_equal(sim.states, before)
    later = murmurex.Simulation2d(params(kN_BIRDS=4, kBOX_SIZE=1.0), murmurex.MT19937(3))
    assert later.states.shape == (4, 5)
    assert (np.abs(later.positions) <= 0.5).all()


def test_arguments_by_keyword(params):
    sim = murmurex.Simulation2d(
        start_conditions=ROWS_N3, seed=murmurex.MT19937(1), params=params(kN_BIRDS=3))
    assert sim.states[:, :4].tolist() == ROWS_N3


# Start conditions for (kN_BIRDS, value) -> the four start columns, or the exception raised.
START_CONDITIONS = {
    "int-rows": (3, ROWS_N3, ROWS_N3),
    "tuple-rows": (3, tuple(map(tuple, ROWS_N3)), ROWS_N3),
    "one-row-1d": (1, [1.5, -2, 3, 4], [[1.5, -2.0, 3.0, 4.0]]),
    "int64": (3, np.array(ROWS_N3, dtype=np.int64), ROWS_N3),
    "bool": (3, np.array(ROWS_N3, dtype=bool), [[0, 0, 1, 0], [1, 0, 0, 1], [1, 1, 0, 0]]),
    "float32": (
        3,
        np.full((3, 4), 0.1, dtype=np.float32),
        [[0.10000000149011612] * 4] * 3,
    ),
    "c-order": (2, np.arange(8.0).reshape(2, 4), [[0, 1, 2, 3], [4, 5, 6, 7]]),
    "f-order": (2, np.asfortranarray(np.arange(8.0).reshape(2, 4)), [[0, 1, 2, 3], [4, 5, 6, 7]]),
    "strided-rows": (2, np.arange(16.0).reshape(4, 4)[::2], [[0, 1, 2, 3], [8, 9, 10, 11]]),
    "strided-cols": (2, np.arange(16.0).reshape(2, 8)[:, ::2], [[0, 2, 4, 6], [8, 10, 12, 14]]),
    "reversed": (2, np.arange(8.0).reshape(2, 4)[::-1, ::-1], [[7, 6, 5, 4], [3, 2, 1, 0]]),
    "numeric-text": (1, [["1", "2.5", "-3", "4e2"]], [[1.0, 2.5, -3.0, 400.0]]),
    "non-finite": (2, [[NAN, INF, -INF, -0.0], [1e308, -1e-320, NAN, 0]],
                   [[NAN, INF, -INF, -0.0], [1e308, -1e-320, NAN, 0.0]]),
    "outside-box": (1, [[1e6, -1e6, 5, 5]], [[1e6, -1e6, 5, 5]]),
    "one-row-1d-for-3": (3, [1, 2, 3, 4], RuntimeError),
    "too-many-rows": (3, np.zeros((4, 4)), RuntimeError),
    "too-few-rows": (3, np.zeros((2, 4)), RuntimeError),
    "no-rows": (3, np.zeros((0, 4)), RuntimeError),
    "five-columns": (3, np.zeros((3, 5)), TypeError),
    "three-columns": (3, np.zeros((3, 3)), TypeError),
    "1d-of-3": (1, [1, 2, 3], TypeError),
    "3d": (3, np.zeros((3, 4, 1)), TypeError),
    "3d-leading": (3, np.zeros((1, 3, 4)), TypeError),
    "scalar": (1, 4.0, TypeError),
    "empty-list": (1, [], TypeError),
    "ragged": (2, [[1, 2, 3, 4], [1, 2, 3]], TypeError),
    "text": (3, [["a", "b", "c", "d"]] * 3, TypeError),
    "string": (1, "abcd", TypeError),
    "dict": (1, {}, TypeError),
}


@pytest.mark.parametrize(
    ("n", "start", "expected"), list(START_CONDITIONS.values()), ids=list(START_CONDITIONS))
def test_start_conditions(params, n, start, expected):
    record = params(kN_BIRDS=n)
    if isinstance(expected, type):
        match = ROW_COUNT_MESSAGE if expected is RuntimeError else None
        with pytest.raises(expected, match=match):
            murmurex.Simulation2d(record, murmurex.MT19937(1), start)
        return
    sim = murmurex.Simulation2d(record, murmurex.MT19937(1), start)
    states = sim.states
    assert states.shape == (n, 5)
    np.testing.assert_array_equal(states[:, :4], np.array(expected, dtype=np.float64), strict=True)
    # Exact bits, so -0.0 and tiny subnormals must survive too.
    assert np.signbit(states[:, :4]).tolist() == np.signbit(np.array(expected, float)).tolist()
    assert not states[:, 4].any()
    assert not sim.timers.any()


def test_start_conditions_are_copied_not_kept(params):
    start = np.arange(12.0).reshape(3, 4)
    refcount = sys.getrefcount(start)
    sim = murmurex.Simulation2d(params(kN_BIRDS=3), murmurex.MT19937(1), start)
    assert sys.getrefcount(start) == refcount
    start[:] = -1.0
    assert sim.states[:, :4].tolist() == np.arange(12.0).reshape(3, 4).tolist()
    assert not np.shares_memory(sim.states, start)


@pytest.mark.parametrize(
    "args",
    [
        (None, murmurex.MT19937(1)),
        (murmurex.Parameters(), None),
        (murmurex.Parameters(), 42),
        (murmurex.MT19937(1), murmurex.Parameters()),
        (murmurex.Parameters(),),
        (),
    ],
    ids=["params-None", "seed-None", "seed-int", "swapped", "no-seed", "nothing"],
)
def test_wrong_argument_types_are_refused(args):
    with pytest.raises(TypeError):
        murmurex.Simulation2d(*args)


# Parameter sets the engine cannot run, with the message that names field, range and value.
UNSAFE = {
    "no-agents": ({"kN_BIRDS": 0}, "kN_BIRDS must be between 1 and 2147483647, got 0"),
    "negative-agents": ({"kN_BIRDS": -5}, "kN_BIRDS must be between 1 and 2147483647, got -5"),
    "zero-timestep": (
        {"kTIMESTEP": 0.0},
        "kTIMESTEP must be a finite number greater than 0, got 0",
    ),
    "negative-timestep": (
        {"kTIMESTEP": -0.1},
        "kTIMESTEP must be a finite number greater than 0, got -0.1",
    ),
    "nan-timestep": ({"kTIMESTEP": NAN}, "kTIMESTEP must be a finite number greater than 0, got nan"),
    # An infinite step makes trunc(kDELAY / kTIMESTEP) zero: the timestep is the culprit.
    "infinite-timestep": (
        {"kTIMESTEP": math.inf},
        "kTIMESTEP must be a finite number greater than 0, got inf",
    ),
    "nan-delay": ({"kDELAY": NAN}, "kDELAY must be a finite number, got nan"),
    "infinite-delay": ({"kDELAY": math.inf}, "kDELAY must be a finite number, got inf"),
    "negative-delay": (
        {"kDELAY": -0.1},
        "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, got -0.1",
    ),
    "zero-delay": (
        {"kDELAY": 0.0},
        "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, got 0",
    ),
    "tiny-delay": (
        {"kDELAY": 1e-300},
        "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, got 1e-300",
    ),
    "huge-delay": (
        {"kDELAY": 1e300},
        "kDELAY / kTIMESTEP must be below 2147483647, got 1e+301"
        " (kDELAY = 1e+300, kTIMESTEP = 0.1)",
    ),
    "delay-capacity-overflows-int32": (
        {"kDELAY": 2147483647.0, "kTIMESTEP": 1.0},
        "kDELAY / kTIMESTEP must be below 2147483647, got 2147483647"
        " (kDELAY = 2147483647, kTIMESTEP = 1)",
    ),
    "zero-cycles": (
        {"kBUFFER_CYCLES": 0},
        "kBUFFER_CYCLES must be between 1 and 1 (trunc(kDELAY / kTIMESTEP)), got 0",
    ),
    "cycles-beyond-delay": (
        {"kDELAY": 0.2, "kBUFFER_CYCLES": 3},
        "kBUFFER_CYCLES must be between 1 and 2 (trunc(kDELAY / kTIMESTEP)), got 3",
    ),
    # 0.3 / 0.1 is 2.9999999999999996, so the capacity holds two delayed frames, not three.
    "delay-quotient-truncates": (
        {"kDELAY": 0.3, "kBUFFER_CYCLES": 3},
        "kBUFFER_CYCLES must be between 1 and 2 (trunc(kDELAY / kTIMESTEP)), got 3",
    ),
    # Several fields wrong at once: the first in dependency order is named.
    "agents-before-everything": (
        {"kN_BIRDS": -5, "kTIMESTEP": math.inf, "kBUFFER_CYCLES": 0},
        "kN_BIRDS must be between 1 and 2147483647, got -5",
    ),
    "timestep-before-delay": (
        {"kTIMESTEP": math.inf, "kDELAY": 0.0},
        "kTIMESTEP must be a finite number greater than 0, got inf",
    ),
    "delay-before-cycles": (
        {"kDELAY": 0.0, "kBUFFER_CYCLES": 5},
        "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step, got 0",
    ),
}


@pytest.mark.parametrize(("fields", "message"), list(UNSAFE.values()), ids=list(UNSAFE))
def test_unsafe_parameters_are_refused(params, fields, message):
    with pytest.raises(ValueError) as caught:
        murmurex.Simulation2d(params(**fields), murmurex.MT19937(1))
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "fields",
    [
        {"kN_BIRDS": 3},
        {"kN_BIRDS": 1, "kM": 0},
        {"kDELAY": 0.3, "kBUFFER_CYCLES": 2},
        {"kDELAY": 0.2, "kBUFFER_CYCLES": 2},
        {"kDELAY": 0.5, "kBUFFER_CYCLES": 2},
        {"kBOX_SIZE": 0.0},
        {"kPROBABILITY": NAN, "kPT": -1.0, "kEPSILON": 0.0},
    ],
    ids=["N3-default-kM", "N1-kM0", "delay0.3-cycles2", "delay0.2-cycles2", "delay0.5-cycles2",
         "box0", "odd-coefficients"],
)
def test_unusual_but_safe_parameters_construct(params, fields):
    record = params(**fields)
    sim = murmurex.Simulation2d(record, murmurex.MT19937(1))
    assert sim.states.shape == (record.kN_BIRDS, 5)
    assert not sim.velocities.any()


def test_box_size_zero_places_every_agent_at_the_origin(params):
    sim = murmurex.Simulation2d(params(kN_BIRDS=5, kBOX_SIZE=0.0), murmurex.MT19937(1))
    assert sim.positions.tolist() == [[0.0, 0.0]] * 5


@pytest.mark.parametrize(
    "fields",
    [
        {"kN_BIRDS": 2**31 - 1},
        {"kDELAY": 2147483646.0, "kTIMESTEP": 1.0},
        {"kN_BIRDS": 20, "kDELAY": 2147483646.0, "kTIMESTEP": 1.0},
        # N x 7C doubles overflow a 64-bit count.
        {"kN_BIRDS": 2**31 - 1, "kDELAY": 2147483646.0, "kTIMESTEP": 1.0},
    ],
    ids=["largest-N", "largest-capacity", "20-birds-largest-capacity", "N-times-C-overflows"],
)
def test_buffers_beyond_the_machine_are_refused_in_one_line(params, fields):
    # Whatever the kernel's overcommit policy: the sizes are checked, not tried.
    with pytest.raises(ValueError, match=r"^kN_BIRDS = \d+ with a history of \d+ frames .* needs "
                       r".*, more than the .* of memory and swap of this machine$") as caught:
        murmurex.Simulation2d(params(**fields), murmurex.MT19937(1))
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize(
    "again",
    [
        lambda params: (params(kN_BIRDS=5, kM=2), murmurex.MT19937(1)),
        lambda params: (params(kN_BIRDS=9, kM=3), murmurex.MT19937(2), np.ones((9, 4))),
        lambda params: (params(), 42),  # arguments that would not even convert
    ],
    ids=["same-arguments", "other-flock", "unconvertible"],
)
def test_a_second_init_is_refused_and_changes_nothing(params, again):
    sim = murmurex.Simulation2d(params(kN_BIRDS=5, kM=2), murmurex.MT19937(1))
    sim.update()
    states, timers = sim.states.copy(), sim.timers.copy()
    with pytest.raises(TypeError, match="^Simulation2d is already constructed; make a new one instead$"):
        sim.__init__(*again(params))
    assert np.array_equal(sim.states, states) and np.array_equal(sim.timers, timers)
    twin = murmurex.Simulation2d(params(kN_BIRDS=5, kM=2), murmurex.MT19937(1))
    twin.update()
    sim.update()
    twin.update()
    assert np.array_equal(sim.states, twin.states)


def test_a_second_init_while_advance_runs_is_refused_as_busy(params, refusals_while_advancing):
    sim = murmurex.Simulation2d(params(kN_BIRDS=20000), murmurex.MT19937(4))
    twin = murmurex.Simulation2d(params(kN_BIRDS=20000), murmurex.MT19937(4))
    refusals = refusals_while_advancing(
        sim, [lambda: sim.__init__(params(kN_BIRDS=3, kM=1), murmurex.MT19937(1))])
    assert refusals and set(refusals) == {"simulation is busy"}
    twin.advance(40)
    assert np.array_equal(sim.states, twin.states)  # the run went on, untouched
