"""A view stored on its own simulation: the cycle the collector cannot see, and the ways round it."""

import gc
import weakref

import numpy as np
import pytest

import murmurex


def small_parameters() -> murmurex.Parameters:
    params = murmurex.Parameters()
    params.kN_BIRDS = 10
    params.kM = 3
    return params


class StoresAView(murmurex.Simulation2d):
    def __init__(self, params: murmurex.Parameters, seed: murmurex.MT19937) -> None:
        super().__init__(params, seed)
        self.pos = self.positions


class StoresACopy(murmurex.Simulation2d):
    def __init__(self, params: murmurex.Parameters, seed: murmurex.MT19937) -> None:
        super().__init__(params, seed)
        self.pos = self.positions.copy()


class ReadsTheView(murmurex.Simulation2d):
    @property
    def pos(self) -> np.ndarray:
        return self.positions


def freed_after_collection(make, use=lambda sim: None) -> bool:
    """Whether a simulation made by ``make`` and used by ``use`` is freed once dropped."""
    sim = make(small_parameters(), murmurex.MT19937(1))
    use(sim)
    ref = weakref.ref(sim)
    del sim
    gc.collect()
    return ref() is None


def test_a_stored_view_keeps_its_simulation_alive_through_collection():
    # The array's reference to its simulation is invisible to the collector: NumPy arrays do
    # not traverse their base. This is the cycle the README warns about.
    def untracked_view(sim):
        assert gc.is_tracked(sim) and not gc.is_tracked(sim.pos)

    assert not freed_after_collection(StoresAView, untracked_view)


def step_and_read(sim):
    sim.update()
    assert sim.pos.shape == (10, 2)


@pytest.mark.parametrize(
    "make", [StoresACopy, ReadsTheView], ids=["stores a copy", "reads the view in a property"]
)
def test_the_documented_workarounds_free_the_simulation(make):
    assert freed_after_collection(make, step_and_read)


def test_deleting_the_stored_view_frees_the_simulation():
    def drop_view(sim):
        del sim.pos

    assert freed_after_collection(StoresAView, drop_view)
