"""Generated inputs against what the module promises for any input a program can give it.

Whatever the parameters, start conditions, writes through the view arrays or method arguments, the
module either works or raises a clear Python exception, and when it works its results keep their
invariants: every Status is 0.0 or 1.0 after a step, a refractory follower's countdown never goes
negative, and equal inputs give bit-identical runs.

Sizes are bounded on purpose: the history holds kN_BIRDS x 7 x (trunc(kDELAY / kTIMESTEP) + 1)
doubles, so the generators keep that product small, or so large that no machine can allocate it.

Profiles (MURMUREX_HYPOTHESIS_PROFILE): "ci" (default), "quick", "thorough".
"""

import math
import os
import re
from dataclasses import dataclass, field

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, event, given, note, settings
from hypothesis import strategies as st

import murmurex

# No deadline and no slowness check: under the sanitizers, or on a busy CI
# machine, a step takes many times its usual time.
for profile, examples in (("ci", 300), ("quick", 20), ("thorough", 3000)):
    settings.register_profile(
        f"murmurex-{profile}", max_examples=examples, deadline=None, print_blob=True,
        suppress_health_check=[HealthCheck.too_slow],
    )
PROFILE = settings.get_profile(
    "murmurex-" + os.environ.get("MURMUREX_HYPOTHESIS_PROFILE", "ci")
)

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1
INT_FIELDS = ("kN_BIRDS", "kM", "kBUFFER_CYCLES", "kROUNDS")
FLOAT_FIELDS = (
    "kDELAY", "kPT", "kPD", "kRT", "kREP", "kALI", "kATT",
    "kTIMESTEP", "kPROBABILITY", "kEPSILON", "kBOX_SIZE",
)
# The most agents one leaf of the tree holds.
LEAF_SIZE = 16


def _huge_allocations_fail_fast() -> bool:
    # Under "always overcommit" a 100 GB request succeeds and the zero fill
    # then exhausts the machine instead of raising MemoryError.
    try:
        with open("/proc/sys/vm/overcommit_memory") as mode:
            return mode.read().strip() != "1"
    except OSError:
        return False


HUGE_ALLOCATIONS = _huge_allocations_fail_fast()
PHYSICAL_BYTES = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")

SPECIAL_FLOATS = [
    math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324,
    1e-300, 1e308, -1e308, 0.5, 0.7, 1.0, -1.0, -3.0, 2.0**53, 3.4028235e38,
]
any_float = st.one_of(st.sampled_from(SPECIAL_FLOATS), st.floats())
extreme_int = st.sampled_from([INT32_MIN, INT32_MIN + 1, -1, 0, INT32_MAX - 1, INT32_MAX])


def _quotient(delay: float, timestep: float) -> float:
    with np.errstate(all="ignore"):
        return float(np.float64(delay) / np.float64(timestep))


# ---------------------------------------------------------------------------
# Parameter sets
# ---------------------------------------------------------------------------

CHECKED_GROUPS = ("kN_BIRDS", "kM", "kBUFFER_CYCLES", "delay")


@st.composite
def parameter_values(draw: st.DrawFn) -> dict[str, float]:
    """Every exposed field, from plausible to hostile, with bounded history sizes.

    A drawn subset of the checked fields gets hostile values and the rest
    plausible ones, so that valid sets, sets with one fault and sets with
    several all occur often."""
    hostile = draw(st.sets(st.sampled_from(CHECKED_GROUPS)))
    n_plausible = st.one_of(st.integers(2, 40), st.integers(41, 300))
    n_hostile = [st.integers(INT32_MIN, 1), extreme_int]
    if HUGE_ALLOCATIONS:
        n_hostile.append(st.sampled_from([2**30, INT32_MAX]))
    values: dict[str, float] = {
        "kN_BIRDS": draw(st.one_of(*n_hostile) if "kN_BIRDS" in hostile else n_plausible)
    }
    n = values["kN_BIRDS"]
    values["kM"] = draw(
        st.one_of(st.integers(-2, 310), extreme_int) if "kM" in hostile
        else st.integers(1, max(1, min(n - 1, 12)))
    )
    values["kBUFFER_CYCLES"] = draw(
        st.one_of(st.integers(-2, 60), extreme_int) if "kBUFFER_CYCLES" in hostile
        else st.integers(1, 3)
    )
    values["kROUNDS"] = draw(st.integers(INT32_MIN, INT32_MAX))

    if "delay" in hostile:
        delay_pairs = [
            st.tuples(st.floats(0.0, 5.0), st.floats(0.1, 10.0)),
            st.tuples(st.sampled_from([0.1, 0.2, 0.3, 0.5]), st.just(0.1)),
            st.tuples(any_float, any_float),
        ]
        if HUGE_ALLOCATIONS:
            # The largest capacity the int32 ring can address (refused by
            # the allocator) and the first one it cannot (refused by a check).
            delay_pairs.append(st.sampled_from([(2147483646.0, 1.0), (2147483647.0, 1.0)]))
        values["kDELAY"], values["kTIMESTEP"] = draw(st.one_of(*delay_pairs))
    else:
        timestep = draw(st.floats(0.01, 10.0))
        # Half a step above whole steps: trunc() of the quotient cannot round
        # below kBUFFER_CYCLES.
        values["kTIMESTEP"] = timestep
        cycles = min(max(values["kBUFFER_CYCLES"], 1), 3)
        values["kDELAY"] = timestep * (cycles + draw(st.integers(0, 4)) + 0.5)
    quotient = _quotient(values["kDELAY"], values["kTIMESTEP"])
    # Between these bounds the history is accepted and fits in memory but
    # takes seconds to fill: nothing new to learn there.
    assume(not (64.0 <= quotient < 2147483646.0))

    for name in ("kPT", "kPD", "kRT", "kREP", "kALI", "kATT", "kPROBABILITY", "kEPSILON", "kBOX_SIZE"):
        values[name] = draw(st.one_of(st.floats(-10.0, 1000.0), any_float))
    return values


def documented_violations(values: dict[str, float]) -> set[str]:
    """Fields breaking the relations the engine needs, each a name a refusal may cite."""
    broken: set[str] = set()
    if values["kN_BIRDS"] < 1:
        broken.add("kN_BIRDS")
    if not (values["kTIMESTEP"] > 0.0 and math.isfinite(values["kTIMESTEP"])):
        broken.add("kTIMESTEP")
    if not math.isfinite(values["kDELAY"]):
        broken.add("kDELAY")
    quotient = _quotient(values["kDELAY"], values["kTIMESTEP"])
    if not quotient >= 1.0:
        # No delayed frame: the delay is shorter than one step.
        broken.add("kDELAY")
    elif not quotient < INT32_MAX:
        # The frame capacity trunc(quotient) + 1 must be an int32: the delay is too long.
        broken.add("kDELAY")
    elif not 1 <= values["kBUFFER_CYCLES"] <= math.trunc(quotient):
        broken.add("kBUFFER_CYCLES")
    return broken


def history_bytes(values: dict[str, float]) -> float:
    capacity = math.trunc(_quotient(values["kDELAY"], values["kTIMESTEP"])) + 1
    return 8.0 * 7 * values["kN_BIRDS"] * capacity


def make_parameters(values: dict[str, float]) -> murmurex.Parameters:
    params = murmurex.Parameters()
    for name, value in values.items():
        setattr(params, name, value)
    return params


def snapshot(sim: murmurex.Simulation2d) -> tuple[bytes, bytes]:
    return sim.states.tobytes(), sim.timers.tobytes()


@settings(PROFILE)
@given(
    name=st.sampled_from(INT_FIELDS + FLOAT_FIELDS),
    value=st.one_of(
        st.integers(-(2**70), 2**70),
        st.sampled_from([INT32_MIN - 1, INT32_MAX + 1, 10**400]),
        any_float,
        st.sampled_from([None, "1", b"1", 1j, [1], True, np.int64(5), np.float32(0.25)]),
    ),
)
def test_a_field_write_stores_the_value_or_raises_type_error_and_keeps_the_old_one(name, value):
    params = murmurex.Parameters()
    before = getattr(params, name)
    try:
        setattr(params, name, value)
    except TypeError:
        assert getattr(params, name) == before
        return
    stored = getattr(params, name)
    if name in INT_FIELDS:
        assert stored == int(value) and INT32_MIN <= stored <= INT32_MAX
    elif name == "kBOX_SIZE":
        with np.errstate(over="ignore"):
            expected = float(np.float32(float(value)))
        assert stored == expected or (math.isnan(stored) and math.isnan(expected))
    else:
        assert stored == float(value) or (math.isnan(stored) and math.isnan(float(value)))


@settings(PROFILE)
@given(values=parameter_values(), seed=st.integers(0, 2**32 - 1))
def test_any_parameter_set_builds_and_steps_or_is_refused_naming_the_field(values, seed):
    params = make_parameters(values)
    broken = documented_violations(values)
    note(f"broken relations: {sorted(broken)}")
    try:
        sim = murmurex.Simulation2d(params, murmurex.MT19937(seed))
    except ValueError as error:
        if "of memory and swap of this machine" in str(error):
            event("construction refused: beyond the machine")
            assert not broken
            assert "\n" not in str(error)
            assert history_bytes(values) + 126.0 * values["kN_BIRDS"] > PHYSICAL_BYTES
            return
        event("construction refused: ValueError")
        assert broken, f"valid parameters refused: {error}"
        # The message names the first broken field in dependency order.
        first = next(name for name in ("kN_BIRDS", "kTIMESTEP", "kDELAY", "kBUFFER_CYCLES") if name in broken)
        assert str(error).startswith(first), str(error)
        return
    except MemoryError:
        event("construction refused: MemoryError")
        assert not broken
        assert history_bytes(values) > PHYSICAL_BYTES
        return
    assert not broken, "parameters breaking the engine's relations were accepted"
    n = values["kN_BIRDS"]
    assert sim.states.shape == (n, 5) and sim.timers.shape == (n, 2)

    for _ in range(2):
        before = snapshot(sim)
        if not 1 <= values["kM"] <= n - 1:
            event("step refused: kM")
            with pytest.raises(ValueError, match="kM"):
                sim.update()
            assert snapshot(sim) == before, "a refused step changed the state"
            continue
        event("stepped")
        sim.update()
        status = sim.status
        assert np.all((status == 0.0) | (status == 1.0))


# ---------------------------------------------------------------------------
# Start conditions and writes through the views
# ---------------------------------------------------------------------------

@dataclass
class Setup:
    values: dict[str, float]
    start: object  # None or anything array-like of shape (N, 4)
    writes: list[list[tuple[str, int, int, float]]] = field(default_factory=list)

    @property
    def n(self) -> int:
        return int(self.values["kN_BIRDS"])


steerable_params = st.fixed_dictionaries(
    {
        "kN_BIRDS": st.one_of(st.integers(2, 40), st.integers(41, 120)),
        "kTIMESTEP": st.sampled_from([0.1, 0.05, 0.25, 1.0]),
        "kBUFFER_CYCLES": st.integers(1, 3),
        "spare_frames": st.integers(0, 2),
        # Short countdowns and frequent turns so a few steps visit every role.
        "kPT": st.one_of(st.floats(-0.5, 1.0), any_float),
        "kRT": st.one_of(st.floats(-0.5, 1.0), any_float),
        "kPD": st.one_of(st.floats(0.0, 1e4), any_float),
        "kPROBABILITY": st.one_of(st.floats(0.0, 1.0), any_float),
        "kREP": st.one_of(st.just(2.5), any_float),
        "kALI": st.one_of(st.just(3.0), any_float),
        "kATT": st.one_of(st.just(0.01), any_float),
        "kEPSILON": st.one_of(st.just(0.001), any_float),
        "kBOX_SIZE": st.one_of(st.just(200.0), any_float),
    }
)


@st.composite
def start_conditions(draw: st.DrawFn, n: int) -> object:
    kind = draw(st.sampled_from(["random", "none", "co-located", "duplicates", "lattice", "line", "huge"]))
    if kind == "none":
        return None
    # Bulk values come from a seeded NumPy generator (drawing thousands of
    # floats one by one through Hypothesis is slow); the hostile values are
    # sprinkled in by Hypothesis, so they shrink.
    noise = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    if kind == "random":
        scale = draw(st.sampled_from([1e-300, 1.0, 100.0, 1e150, 1e300]))
        rows = noise.uniform(-scale, scale, (n, 4))
    elif kind == "co-located":
        rows = np.tile(np.array(draw(st.tuples(*[any_float] * 4))), (n, 1))
    elif kind == "duplicates":
        pool = np.array(draw(st.lists(st.tuples(*[any_float] * 4), min_size=1, max_size=4)))
        rows = pool[noise.integers(0, len(pool), n)]
    elif kind == "lattice":
        width = draw(st.integers(1, 12))
        spacing = draw(st.sampled_from([1.0, 0.5, 20.0, 1e-300, 1e300]))
        index = np.arange(n)
        rows = np.zeros((n, 4))
        rows[:, 0] = (index % width) * spacing
        rows[:, 1] = (index // width) * spacing
    elif kind == "line":
        rows = np.zeros((n, 4))
        rows[:, draw(st.integers(0, 1))] = np.arange(n, dtype=float)
    else:
        rows = noise.choice([1e308, -1e308, 1.7976931348623157e308, 1e154, -1e154], (n, 4))
    rows = rows.reshape(n, 4)
    for row, column, value in draw(st.lists(
        st.tuples(st.integers(0, n - 1), st.integers(0, 3), any_float), max_size=8
    )):
        rows[row, column] = value

    form = draw(st.sampled_from(["float64", "float32", "int64", "fortran", "strided", "list"]))
    with np.errstate(all="ignore"):
        if form == "float32":
            return rows.astype(np.float32)
        if form == "int64":
            return np.nan_to_num(rows, nan=0.0, posinf=2**62, neginf=-(2**62)).astype(np.int64)
    if form == "fortran":
        return np.asfortranarray(rows)
    if form == "strided":
        wide = np.zeros((n, 8))
        wide[:, ::2] = rows
        return wide[:, ::2]
    if form == "list":
        return rows.tolist()
    return rows


write_value = st.one_of(
    st.sampled_from(SPECIAL_FLOATS + [0.5000000000000001, 0.49999999999999994, 1e-9, -1e-9]),
    st.floats(-50.0, 50.0),
)


@st.composite
def setups(draw: st.DrawFn, max_steps: int = 6) -> Setup:
    raw = dict(draw(steerable_params))
    spare = raw.pop("spare_frames")
    # Half a step above a whole number of steps: trunc() of the quotient is
    # then exactly kBUFFER_CYCLES + spare, whatever the rounding.
    raw["kDELAY"] = raw["kTIMESTEP"] * (raw["kBUFFER_CYCLES"] + spare + 0.5)
    n = raw["kN_BIRDS"]
    raw["kM"] = draw(st.integers(1, min(n - 1, 12)))
    setup = Setup(values=raw, start=draw(start_conditions(n)))
    target = st.sampled_from(["states", "status", "timers", "held_states", "held_timers"])
    one_write = st.tuples(target, st.integers(0, n - 1), st.integers(0, 4), write_value)
    setup.writes = draw(st.lists(st.lists(one_write, max_size=6), min_size=1, max_size=max_steps))
    return setup


def build(setup: Setup, seed: int) -> murmurex.Simulation2d:
    return murmurex.Simulation2d(make_parameters(setup.values), murmurex.MT19937(seed), setup.start)


def apply_writes(sim: murmurex.Simulation2d, held: dict[str, np.ndarray], writes) -> None:
    """Writes through fresh views and through views taken before earlier steps,
    which by then alias the delayed frame the next step reads."""
    for target, row, column, value in writes:
        if target == "status":
            sim.status[row] = value
        elif target == "states":
            sim.states[row, column] = value
        elif target == "timers":
            sim.timers[row, column % 2] = value
        elif target == "held_states":
            held["states"][row, column] = value
        else:
            held["timers"][row, column % 2] = value


@settings(PROFILE)
@given(setup=setups(), seed=st.integers(0, 2**32 - 1))
def test_steps_keep_roles_binary_countdowns_non_negative_and_runs_bit_identical(setup, seed):
    first, second = build(setup, seed), build(setup, seed)
    held = [{"states": sim.states, "timers": sim.timers} for sim in (first, second)]
    dt = setup.values["kTIMESTEP"]

    for writes in setup.writes:
        for sim, views in zip((first, second), held):
            apply_writes(sim, views, writes)
        status_before = first.status.copy()
        timers_before = first.timers.copy()

        first.update()
        second.update()

        assert snapshot(first) == snapshot(second), "equal inputs and writes gave different runs"
        status = first.status
        assert np.all((status == 0.0) | (status == 1.0)), status
        # NaN is not a leader: only Status above 0.5 counts as one.
        refractory = ~(status_before > 0.5) & (timers_before[:, 1] > 0.0)
        if refractory.any():
            event("a step with refractory followers")
        if (status == 1.0).any():
            event("a step ending with leaders")
        countdown = first.timers[:, 1]
        assert np.all(countdown[refractory] >= 0.0), countdown[refractory]
        assert np.all(status[refractory] == 0.0)
        with np.errstate(invalid="ignore"):
            expected = np.maximum(timers_before[refractory, 1] - dt, 0.0)
        assert np.array_equal(countdown[refractory], expected)


@settings(PROFILE)
@given(
    n=st.integers(1, 40),
    shape=st.one_of(
        st.tuples(st.integers(0, 45), st.integers(0, 6)),
        st.tuples(st.integers(0, 6)),
        st.tuples(st.integers(0, 3), st.integers(0, 3), st.integers(0, 5)),
        st.just(()),
    ),
    dtype=st.sampled_from(["float64", "float32", "float16", "int8", "int64", "uint64", "bool"]),
)
def test_start_conditions_of_any_shape_are_copied_exactly_or_refused(n, shape, dtype):
    params = murmurex.Parameters()
    params.kN_BIRDS = n
    params.kM = max(1, min(7, n - 1))
    start = (np.arange(math.prod(shape)) % 97 - 40).astype(dtype).reshape(shape)
    as_rows = start.reshape(1, -1) if start.ndim == 1 else start
    try:
        sim = murmurex.Simulation2d(params, murmurex.MT19937(3), start)
    except TypeError:
        assert start.ndim not in (1, 2) or as_rows.shape[1] != 4
        return
    except RuntimeError as error:
        assert str(error) == "Initial conditions row count must match kN_BIRDS"
        assert start.ndim in (1, 2) and as_rows.shape[1] == 4 and as_rows.shape[0] != n
        return
    assert as_rows.shape == (n, 4)
    assert np.array_equal(sim.states[:, :4], as_rows.astype(np.float64))
    assert not sim.states[:, 4].any() and not sim.timers.any()
    if n >= 2:
        sim.update()


# ---------------------------------------------------------------------------
# The tree dump
# ---------------------------------------------------------------------------

NODE_LINE = re.compile(r"( *)\[NODE (\d+)\] Split Dim: ([01]) Value: (\S+)")
LEAF_LINE = re.compile(r"( *)\[LEAF\] pos: (\d+) count: (\d+) \(IDs: ([0-9, ]*)\)")


def parse_dump(text: str, indent: int) -> tuple[int, list[tuple[int, list[int]]]]:
    """Checks that `text` is one preorder subtree at `indent`; returns its node
    count and its leaves as (first tree position, agent ids)."""
    lines = text.splitlines()
    nodes = 0
    leaves: list[tuple[int, list[int]]] = []
    at = 0

    def subtree(level: int) -> None:
        nonlocal at, nodes
        assert at < len(lines), "a split node lacks a child"
        line = lines[at]
        at += 1
        nodes += 1
        node = NODE_LINE.fullmatch(line)
        leaf = LEAF_LINE.fullmatch(line)
        assert node or leaf, f"not a dump line: {line!r}"
        # Two spaces a level; levels below zero print none.
        assert len((node or leaf).group(1)) == 2 * max(level, 0), f"wrong indentation: {line!r}"
        if node:
            subtree(level + 1)
            subtree(level + 1)
            return
        count = int(leaf.group(3))
        ids = [int(token) for token in leaf.group(4).split(", ")] if count else []
        assert 1 <= count <= LEAF_SIZE and len(ids) == count, line
        leaves.append((int(leaf.group(2)), ids))

    subtree(indent)
    assert at == len(lines), "text after the end of the subtree"
    for (first, ids), (following, _) in zip(leaves, leaves[1:]):
        assert following == first + len(ids), "leaves do not tile the tree positions"
    agents = [agent for _, ids in leaves for agent in ids]
    assert len(set(agents)) == len(agents), "an agent sits in two leaves"
    return nodes, leaves


node_argument = st.one_of(
    st.integers(-1, 6),
    st.integers(-3, 300),
    extreme_int,
    st.sampled_from([INT32_MIN - 1, INT32_MAX + 1, 2**64, 1.0, 0.5, "0", None, True, np.int32(1)]),
)
indent_argument = st.one_of(
    # A large positive indent is honoured: 2**31 levels would print gigabytes.
    st.integers(-3, 6),
    st.sampled_from([INT32_MIN, -1, INT32_MAX + 1, -(2**40), 2.0, "1", None, False]),
)


def is_int32(value: object) -> bool:
    return isinstance(value, (int, np.integer)) and INT32_MIN <= int(value) <= INT32_MAX


@settings(
    PROFILE, suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture]
)
@given(
    setup=setups(max_steps=3),
    warm=st.booleans(),
    calls=st.lists(
        st.one_of(st.just(("update",)), st.tuples(st.just("dump"), node_argument, indent_argument)),
        max_size=8,
    ),
)
def test_debug_tree_prints_a_valid_dump_or_nothing(setup, warm, calls, capfd):
    sim = build(setup, seed=11)
    held = {"states": sim.states, "timers": sim.timers}
    n = setup.n
    tree_nodes = 0  # nodes of the last built tree; 0 before the first update
    updates = 0
    capfd.readouterr()
    for call in [("update",)] * warm + calls:
        if call[0] == "update":
            apply_writes(sim, held, setup.writes[updates % len(setup.writes)])
            updates += 1
            sim.update()
            sim.debug_tree()
            tree_nodes, leaves = parse_dump(capfd.readouterr().out, 0)
            assert leaves[0][0] == 0
            assert sorted(agent for _, ids in leaves for agent in ids) == list(range(n))
            continue
        _, node, indent = call
        try:
            sim.debug_tree(node, indent)
        except TypeError:
            assert not (is_int32(node) and is_int32(indent))
            assert capfd.readouterr().out == ""
            continue
        except IndexError:
            assert capfd.readouterr().out == ""
            assert int(node) != -1 and not 0 <= int(node) < tree_nodes
            continue
        out = capfd.readouterr().out
        assert is_int32(node) and is_int32(indent)
        if int(node) == -1:
            assert out == ""
            continue
        event("dumped a subtree" if int(node) else "dumped the whole tree")
        assert 0 <= int(node) < tree_nodes
        parse_dump(out, int(indent))
        sim.debug_tree(node, 0)
        unindented = capfd.readouterr().out
        assert [line.lstrip() for line in out.splitlines()] == [
            line.lstrip() for line in unindented.splitlines()
        ]
