import gc
import weakref

import numpy as np
import pytest

import murmurex

N = 6
VIEWS = ["states", "positions", "velocities", "status", "timers"]


@pytest.fixture
def sim(params):
    # Distinct values in every cell, so a wrong column or offset cannot go unnoticed.
    start = np.arange(4 * N, dtype=np.float64).reshape(N, 4) + 0.5
    return murmurex.Simulation2d(params(kN_BIRDS=N, kM=3), murmurex.MT19937(1), start)


def address(array: np.ndarray) -> int:
    return array.__array_interface__["data"][0]


# Shape, byte strides and element offset from the start of the state frame (None: timer frame).
LAYOUT = {
    "states": ((N, 5), (8, 8 * N), 0),
    "positions": ((N, 2), (8, 8 * N), 0),
    "velocities": ((N, 2), (8, 8 * N), 2 * N),
    "status": ((N,), (8,), 4 * N),
    "timers": ((N, 2), (8, 8 * N), None),
}


@pytest.mark.parametrize("name", VIEWS)
def test_view_layout_and_flags(sim, name):
    shape, strides, offset = LAYOUT[name]
    array = getattr(sim, name)
    assert type(array) is np.ndarray
    assert array.dtype == np.dtype(np.float64)
    assert array.shape == shape
    assert array.strides == strides
    assert array.flags.writeable
    assert array.flags.f_contiguous
    assert not array.flags.owndata
    assert array.base is sim
    if offset is None:
        assert not np.shares_memory(array, sim.states)
    else:
        assert address(array) == address(sim.states) + 8 * offset


def test_default_sized_views(params):
    sim = murmurex.Simulation2d(params(), murmurex.MT19937(1))
    assert sim.states.shape == (200, 5)
    assert sim.states.strides == (8, 1600)
    assert sim.status.shape == (200,)
    assert sim.timers.shape == (200, 2)


def test_column_views_match_the_state_columns(sim):
    states = sim.states
    assert np.array_equal(sim.positions, states[:, 0:2])
    assert np.array_equal(sim.velocities, states[:, 2:4])
    assert np.array_equal(sim.status, states[:, 4])
    assert sim.positions[:, 0].tolist() == [4 * i + 0.5 for i in range(N)]
    assert sim.velocities[:, 1].tolist() == [4 * i + 3.5 for i in range(N)]


@pytest.mark.parametrize("name", VIEWS)
def test_every_read_is_a_new_array_over_the_same_memory(sim, name):
    first, second = getattr(sim, name), getattr(sim, name)
    assert first is not second
    assert address(first) == address(second)


@pytest.mark.parametrize("name", VIEWS)
@pytest.mark.parametrize("action", ["assign", "delete"])
def test_views_cannot_be_replaced_or_deleted(sim, name, action):
    before = getattr(sim, name).copy()
    with pytest.raises(AttributeError):
        if action == "assign":
            setattr(sim, name, np.zeros_like(before))
        else:
            delattr(sim, name)
    assert np.array_equal(getattr(sim, name), before)


def annotated(tags: str) -> str:
    return (
        "(self: murmurex.Simulation2d) -> "
        f"typing.Annotated[numpy.typing.NDArray[numpy.float64], {tags}]"
    )


@pytest.mark.parametrize(
    ("name", "signature", "doc"),
    [
        ("states", annotated('"[m, 5]", "flags.writeable", "flags.f_contiguous"'),
         "Full (N, 5) state matrix: [X, Y, VX, VY, Status], read-only."),
        ("positions", annotated('"[m, n]", "flags.writeable", "flags.f_contiguous"'),
         "View of (N, 2) agent coordinates, read-only."),
        ("velocities", annotated('"[m, n]", "flags.writeable", "flags.f_contiguous"'),
         "Read-only view of (N, 2) velocity vectors."),
        ("status", annotated('"[m, 1]", "flags.writeable"'),
         "Agent roles: 0.0 for Follower, 1.0 for Leader, read-only."),
        ("timers", annotated('"[m, 2]", "flags.writeable", "flags.f_contiguous"'),
         "Internal countdowns for leadership duration and refractory periods for followers,"
         " read-only."),
    ],
)
def test_view_property_signature_and_docstring(name, signature, doc):
    prop = vars(murmurex.Simulation2d)[name]
    assert isinstance(prop, property)
    assert prop.fset is None and prop.fdel is None
    assert prop.fget.__doc__.splitlines()[0] == signature
    assert prop.__doc__ == doc


def test_class_members_in_registration_order():
    members = [name for name in vars(murmurex.Simulation2d) if not name.startswith("_")]
    assert members == ["update", "debug_tree", *VIEWS, "advance"]


@pytest.mark.parametrize("name", VIEWS)
def test_array_keeps_the_simulation_alive(params, name):
    sim = murmurex.Simulation2d(params(kN_BIRDS=N, kM=3), murmurex.MT19937(42))
    alive = weakref.ref(sim)
    array = getattr(sim, name)
    expected = array.copy()
    del sim
    gc.collect()
    assert alive() is not None
    assert np.array_equal(array, expected)
    array[...] = 7.25
    assert np.array_equal(getattr(alive(), name), np.full_like(expected, 7.25))
    del array
    gc.collect()
    assert alive() is None


def test_simulation_is_freed_when_its_last_array_goes(params):
    sim = murmurex.Simulation2d(params(kN_BIRDS=N, kM=3), murmurex.MT19937(42))
    alive = weakref.ref(sim)
    arrays = [sim.states, sim.timers, sim.states[:, 1]]
    del sim
    while arrays:
        gc.collect()
        assert alive() is not None
        arrays.pop()
    gc.collect()
    assert alive() is None


def test_writes_through_one_view_show_in_the_next_reads(sim):
    sim.positions[1, 0] = -9.0
    sim.velocities[2, 1] = 4.25
    sim.status[3] = 1.0
    sim.states[4, 3] = 0.125
    sim.timers[5, 1] = 12.0
    states = sim.states
    assert (states[1, 0], states[2, 3], states[3, 4], states[4, 3]) == (-9.0, 4.25, 1.0, 0.125)
    assert sim.velocities[4, 1] == 0.125
    assert sim.status.tolist() == [0.0, 0.0, 0.0, 1.0, 0.0, 0.0]
    timers = sim.timers
    assert timers[5, 1] == 12.0
    assert np.count_nonzero(timers) == 1


def test_views_of_separate_simulations_do_not_overlap(params):
    first = murmurex.Simulation2d(params(kN_BIRDS=N, kM=3), murmurex.MT19937(1))
    second = murmurex.Simulation2d(params(kN_BIRDS=N, kM=3), murmurex.MT19937(1))
    assert not np.shares_memory(first.states, second.states)
    first.states[:] = 3.0
    assert not np.array_equal(second.states, first.states)
