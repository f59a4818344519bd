"""Stepping a simulation from Python: determinism, forces, the delay ring, argument checks."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import murmurex


def make_params(n_birds, **fields):
    params = murmurex.Parameters()
    params.kN_BIRDS = n_birds
    for name, value in fields.items():
        setattr(params, name, value)
    return params


def make_sim(start, seed=1, **fields):
    start = np.asarray(start, dtype=np.float64)
    params = make_params(len(start), **fields)
    return murmurex.Simulation2d(params, murmurex.MT19937(seed), start)


def bits(array):
    return np.asarray(array).view(np.uint64)


def assert_bits_equal(actual, expected):
    np.testing.assert_array_equal(bits(actual), bits(np.asarray(expected, dtype=np.float64)))


def data_address(array):
    return array.__array_interface__["data"][0]


# --- determinism -----------------------------------------------------------------------------


@pytest.mark.parametrize("probability", [0.0002, 0.05], ids=["default-turns", "frequent-turns"])
def test_twin_simulations_stay_bit_identical(probability):
    # Frequent turns exercise leaders, demotions and refractory countdowns on the way.
    params = make_params(200, kPROBABILITY=probability)
    seed = murmurex.MT19937(2024)
    a = murmurex.Simulation2d(params, seed)
    b = murmurex.Simulation2d(params, seed)
    saw_leader = saw_refractory = False
    for _ in range(400):
        a.update()
        b.update()
        np.testing.assert_array_equal(bits(a.states), bits(b.states))
        np.testing.assert_array_equal(bits(a.timers), bits(b.timers))
        saw_leader |= bool((a.status == 1.0).any())
        saw_refractory |= bool((a.timers[:, 1] > 0.0).any())
    assert saw_leader
    assert saw_refractory


# --- forces ----------------------------------------------------------------------------------


def single_neighbour_fx(d, w, status, params):
    """x force from one neighbour at relative (d, 0) with relative velocity (w, 0), kM = 1."""
    q = (d * d + 0.0 * 0.0) + params.kEPSILON
    alpha = params.kALI / 1.0
    return (-params.kREP) * (d / q) + (1.0 - status) * (alpha * w + params.kATT * d)


FORCE_CASES = {
    "defaults": dict(x0=0.0, r=1.5, vx0=0.0, u=0.5, coefficients={}),
    "neighbour-behind": dict(
        x0=-3.25, r=-0.2, vx0=1.0, u=-2.0, coefficients=dict(kREP=1.0, kALI=0.7, kATT=0.3)
    ),
    "wide-epsilon": dict(x0=10.0, r=7.0, vx0=-0.4, u=0.0, coefficients=dict(kEPSILON=0.5)),
    "very-close": dict(x0=2.0, r=1e-3, vx0=0.3, u=0.125, coefficients=dict(kATT=2.0)),
}


@pytest.mark.parametrize("agent0_role", ["follower", "leader"])
@pytest.mark.parametrize("case", FORCE_CASES.values(), ids=FORCE_CASES.keys())
def test_single_neighbour_force_matches_closed_form(case, agent0_role):
    x0, r, vx0, u = case["x0"], case["r"], case["vx0"], case["u"]
    y, vy = -4.0, 0.25  # shared by both agents: no y force
    start = [[x0, y, vx0, vy], [x0 + r, y, vx0 + u, vy]]
    sim = make_sim(start, kM=1, kPROBABILITY=0.0, **case["coefficients"])
    params = make_params(2, kM=1, **case["coefficients"])
    s0 = 0.0
    if agent0_role == "leader":
        s0 = 1.0
        sim.status[0] = 1.0
        sim.timers[0, 0] = 5.0
    before = sim.states.copy()

    sim.update()

    # The engine differences the stored coordinates itself; do the same.
    d0 = before[1, 0] - before[0, 0]
    w0 = before[1, 2] - before[0, 2]
    fx = [single_neighbour_fx(d0, w0, s0, params), single_neighbour_fx(-d0, -w0, 0.0, params)]
    dt = params.kTIMESTEP
    after = sim.states
    assert_bits_equal(after[:, 2], [dt * fx[i] + before[i, 2] for i in range(2)])
    assert_bits_equal(after[:, 3], before[:, 3])
    assert_bits_equal(after[:, 0], [dt * before[i, 2] + before[i, 0] for i in range(2)])
    assert_bits_equal(after[:, 1], [dt * before[i, 3] + before[i, 1] for i in range(2)])
    assert_bits_equal(after[:, 4], [s0, 0.0])


@pytest.mark.parametrize(
    "current_status, delayed_status", [(0.0, 1.0), (1.0, 0.0)], ids=["follower", "leader"]
)
def test_force_gate_reads_the_current_role_and_delayed_kinematics(current_status, delayed_status):
    sim = make_sim([[0.0, 0.0, 0.0, 0.0], [2.0, 0.0, 1.0, 0.0]], kM=1, kPROBABILITY=0.0)
    params = make_params(2, kM=1)
    delayed = sim.states  # slot of S0: the delayed frame of step 2
    sim.update()
    current = sim.states
    current[0, 4] = current_status
    sim.timers[0, 0] = 5.0
    delayed[0, 4] = delayed_status
    s1 = current.copy()
    d = delayed[1, 0] - delayed[0, 0]
    w = delayed[1, 2] - delayed[0, 2]
    # Step 1 moved agent 1, so S0 and S1 give different forces.
    assert d != s1[1, 0] - s1[0, 0]

    sim.update()

    expected = params.kTIMESTEP * single_neighbour_fx(d, w, current_status, params) + s1[0, 2]
    assert_bits_equal(sim.states[0, 2], expected)


def reference_velocities(start, status, params):
    """VX', VY' after step 1, neighbours by brute force, sums in order from the nearest."""
    x, y, vx, vy = (start[:, c] for c in range(4))
    alpha = params.kALI / float(params.kM)
    dt = params.kTIMESTEP
    new = np.empty((len(start), 2))
    for i in range(len(start)):
        others = [j for j in range(len(start)) if j != i]
        others.sort(key=lambda j: (x[j] - x[i]) ** 2 + (y[j] - y[i]) ** 2)
        rep, soc = [], []
        for j in others[: params.kM]:
            dx, dy = x[j] - x[i], y[j] - y[i]
            wx, wy = vx[j] - vx[i], vy[j] - vy[i]
            q = (dx * dx + dy * dy) + params.kEPSILON
            rep.append((dx / q, dy / q))
            soc.append((alpha * wx + params.kATT * dx, alpha * wy + params.kATT * dy))
        for c, v in ((0, vx), (1, vy)):
            rep_sum, soc_sum = rep[0][c], soc[0][c]
            for k in range(1, len(rep)):
                rep_sum = rep_sum + rep[k][c]
                soc_sum = soc_sum + soc[k][c]
            force = (-params.kREP) * rep_sum + (1.0 - status[i]) * soc_sum
            new[i, c] = dt * force + v[i]
    return new


@pytest.mark.parametrize("n_birds, k", [(3, 2), (5, 4), (7, 3)])
def test_forces_of_several_neighbours_match_a_brute_force_reference(n_birds, k):
    rng = np.random.default_rng(n_birds)
    start = rng.uniform(-3.0, 3.0, size=(n_birds, 4))
    status = (np.arange(n_birds) % 3 == 1).astype(np.float64)
    fields = dict(kM=k, kPROBABILITY=0.0, kALI=1.7, kATT=0.4)
    sim = make_sim(start, **fields)
    sim.status[:] = status
    sim.timers[:, 0] = 5.0
    sim.update()
    expected = reference_velocities(start, status, make_params(n_birds, **fields))
    assert_bits_equal(sim.velocities, expected)


def test_zero_coefficients_leave_velocities_unchanged():
    rng = np.random.default_rng(7)
    start = rng.uniform(-5.0, 5.0, size=(20, 4))
    sim = make_sim(start, kM=3, kREP=0.0, kALI=0.0, kATT=0.0, kPROBABILITY=0.3)
    for _ in range(3):
        before = sim.states.copy()
        sim.update()
        assert_bits_equal(sim.velocities, before[:, 2:4])
        assert_bits_equal(sim.positions, 0.1 * before[:, 2:4] + before[:, 0:2])


def test_colocated_neighbour_adds_no_repulsion_or_attraction():
    # Without alignment a neighbour at the agent's own position contributes nothing,
    # so agent 0 feels exactly the two-agent force of agent 2.
    lone = make_sim([[0.0, 0.0, 0.5, 0.0], [3.0, 0.0, -1.0, 0.0]], kM=1, kALI=0.0)
    crowded = make_sim(
        [[0.0, 0.0, 0.5, 0.0], [0.0, 0.0, 4.0, 0.0], [3.0, 0.0, -1.0, 0.0]], kM=2, kALI=0.0
    )
    lone.update()
    crowded.update()
    assert_bits_equal(crowded.velocities[0], lone.velocities[0])
    params = make_params(2, kM=1, kALI=0.0)
    expected = 0.1 * single_neighbour_fx(3.0, -1.5, 0.0, params) + 0.5
    assert_bits_equal(crowded.velocities[0, 0], expected)


# --- the delay ring --------------------------------------------------------------------------


def reference_pair_run(start, steps, buffer_cycles, params):
    """Two followers, kM = 1, no turns: step j sees S_max(0, j - 1 - buffer_cycles) as delayed."""
    frames = [np.asarray(start, dtype=np.float64)]
    alpha = params.kALI / 1.0
    dt = params.kTIMESTEP
    for j in range(1, steps + 1):
        current = frames[j - 1]
        delayed = frames[max(0, j - 1 - buffer_cycles)]
        new = current.copy()
        for i in (0, 1):
            n = 1 - i
            dx = delayed[n, 0] - delayed[i, 0]
            dy = delayed[n, 1] - delayed[i, 1]
            wx = delayed[n, 2] - delayed[i, 2]
            wy = delayed[n, 3] - delayed[i, 3]
            q = (dx * dx + dy * dy) + params.kEPSILON
            fx = (-params.kREP) * (dx / q) + 1.0 * (alpha * wx + params.kATT * dx)
            fy = (-params.kREP) * (dy / q) + 1.0 * (alpha * wy + params.kATT * dy)
            new[i, 2] = dt * fx + current[i, 2]
            new[i, 3] = dt * fy + current[i, 3]
            new[i, 0] = dt * current[i, 2] + current[i, 0]
            new[i, 1] = dt * current[i, 3] + current[i, 1]
        frames.append(new)
    return frames


@pytest.mark.parametrize("buffer_cycles", [1, 2, 5])
def test_forces_see_the_state_buffer_cycles_steps_back(buffer_cycles):
    start = [[0.0, 0.0, 0.0, 0.0], [1.0, 0.5, 0.3, -0.2]]
    fields = dict(kM=1, kPROBABILITY=0.0, kDELAY=0.5, kBUFFER_CYCLES=buffer_cycles)
    sim = make_sim(start, **fields)
    params = make_params(2, **fields)
    steps = 10
    expected = reference_pair_run(start, steps, buffer_cycles, params)
    others = [
        reference_pair_run(start, steps, b, params) for b in (buffer_cycles - 1, buffer_cycles + 1)
    ]
    for j in range(1, steps + 1):
        sim.update()
        assert_bits_equal(sim.states[:, :4], expected[j])
    # The fixture tells neighbouring delays apart.
    for other in others:
        assert not all(np.array_equal(bits(o), bits(e)) for o, e in zip(other, expected))


@pytest.mark.parametrize("buffer_cycles", [1, 2])
def test_old_view_keeps_its_slot_until_the_ring_wraps(buffer_cycles):
    sim = murmurex.Simulation2d(
        make_params(30, kDELAY=0.5, kBUFFER_CYCLES=buffer_cycles, kPROBABILITY=0.05),
        murmurex.MT19937(3),
    )
    for _ in range(3):
        sim.update()
    held = sim.states
    held_timers = sim.timers
    snapshot = held.copy()
    for _ in range(buffer_cycles):
        sim.update()
        assert data_address(sim.states) != data_address(held)
        np.testing.assert_array_equal(bits(held), bits(snapshot))
    sim.update()
    assert data_address(sim.states) == data_address(held)
    assert data_address(sim.timers) == data_address(held_timers)
    assert not np.array_equal(held, snapshot)


# --- neighbour count check -------------------------------------------------------------------


@pytest.mark.parametrize(
    "n_birds, k, message",
    [
        (3, 7, "kM must be between 1 and 2 (kN_BIRDS - 1), got 7"),
        (3, 3, "kM must be between 1 and 2 (kN_BIRDS - 1), got 3"),
        (3, 0, "kM must be between 1 and 2 (kN_BIRDS - 1), got 0"),
        (3, -1, "kM must be between 1 and 2 (kN_BIRDS - 1), got -1"),
        (1, 1, "kM must be between 1 and 0 (kN_BIRDS - 1), got 1"),
    ],
)
def test_update_refuses_neighbour_count_outside_population(n_birds, k, message):
    start = np.arange(4.0 * n_birds).reshape(n_birds, 4)
    sim = make_sim(start, kM=k, kPROBABILITY=0.5)
    states, timers = sim.states, sim.timers
    states_before, timers_before = states.copy(), timers.copy()
    for _ in range(2):
        with pytest.raises(ValueError) as excinfo:
            sim.update()
        assert str(excinfo.value) == message
    # The ring did not move and nothing was written.
    assert data_address(sim.states) == data_address(states)
    np.testing.assert_array_equal(bits(sim.states), bits(states_before))
    np.testing.assert_array_equal(bits(sim.timers), bits(timers_before))


# --- flocks packed into a few subnormal steps ------------------------------------------------

SUBNORMAL_STEP = 5e-324

# Each case is built in a child process: a step that never returns must fail the test, not
# hang the run. The child steps one simulation with update() and twins with advance() on one
# and on two threads, and prints whether all three agree bit for bit.
PACKED_SCRIPT = textwrap.dedent(
    """
    import signal, sys
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    import numpy as np
    import murmurex
    kind, size, spacing, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    step = 5e-324
    if kind == "lattice":
        i, j = np.divmod(np.arange(size * size), size)
        xy = np.stack([i * spacing * step, j * spacing * step], axis=1)
    else:  # a cloud of `size` agents over `spacing` subnormal steps
        xy = np.random.default_rng(size).integers(0, spacing + 1, (size, 2)) * step
    start = np.hstack([xy, np.zeros_like(xy)])
    params = murmurex.Parameters()
    params.kN_BIRDS = len(start)
    params.kM = k
    params.kPROBABILITY = 0.05
    sims = [murmurex.Simulation2d(params, murmurex.MT19937(3), start) for _ in range(3)]
    for _ in range(3):
        sims[0].update()
    sims[1].advance(3, threads=1)
    sims[2].advance(3, threads=2)
    def bits(sim):
        return np.concatenate([sim.states.ravel(), sim.timers.ravel()]).view(np.uint64)
    same = all(np.array_equal(bits(sims[0]), bits(other)) for other in sims[1:])
    moved = not np.array_equal(sims[0].positions, xy)
    print("same" if same else "different", "moved" if moved else "still")
    """
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize(
    "kind, size, spacing, k",
    [
        ("lattice", 2, 4, 1),
        # Clouds about as many subnormal steps wide as they hold agents: a cell
        # side of one or two steps.
        ("cloud", 800, 1200, 7),
        ("cloud", 2600, 2600, 7),
        ("lattice", 10, 15, 7),
        ("lattice", 30, 60, 7),
        ("lattice", 65, 70, 7),  # enough agents for the team's grid build
    ],
    ids=["2x2-lattice-k1", "800-over-6e-321", "2600-over-1.3e-320", "10x10-at-15-steps",
         "30x30-at-60-steps", "65x65-at-70-steps"],
)
def test_a_flock_packed_into_subnormal_steps_steps_in_bounded_time(tmp_path, kind, size, spacing, k):
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        child = subprocess.run(
            [sys.executable, "-c", PACKED_SCRIPT, kind, str(size), str(spacing), str(k)],
            stdout=sink, stderr=subprocess.STDOUT, timeout=60, check=False,
        )
    with open(out) as result:
        text = result.read(4096)
    assert child.returncode == 0, text
    # The repulsion of neighbours a few subnormal steps apart moves them on.
    assert text.strip() == "same moved"
