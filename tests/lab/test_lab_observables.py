"""Collective-motion observables on hand-made flocks whose values are known."""

import math

import numpy as np
import pytest

import murmurex
from murmurex_lab.core import observables
from murmurex_lab.core.observables import (
    OBSERVABLES,
    leader_fraction,
    mean_nearest_neighbour_distance,
    milling,
    observe,
    observe_arrays,
    polarization,
    radius_of_gyration,
)

N_RING, RADIUS, CENTRE = 12, 5.0, np.array([3.0, -2.0])


def ring(sense: float = 1.0) -> tuple[np.ndarray, np.ndarray]:
    """Birds evenly on a circle, each flying along the tangent at its own speed."""
    angle = 2 * np.pi * np.arange(N_RING) / N_RING
    radial = np.stack([np.cos(angle), np.sin(angle)], axis=1)
    tangent = sense * np.stack([-np.sin(angle), np.cos(angle)], axis=1)
    speeds = np.linspace(0.5, 3.0, N_RING)[:, None]
    return CENTRE + RADIUS * radial, tangent * speeds


def test_aligned_flock_has_polarization_one():
    speeds = np.random.default_rng(3).uniform(0.1, 5.0, (20, 1))
    assert polarization(np.array([0.6, -0.8]) * speeds) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("sense", [1.0, -1.0], ids=["anticlockwise", "clockwise"])
def test_ring_moving_tangentially_mills_without_polarization(sense):
    positions, velocities = ring(sense)
    assert milling(positions, velocities) == pytest.approx(1.0, abs=1e-14)
    assert polarization(velocities) == pytest.approx(0.0, abs=1e-14)


def test_resting_birds_count_as_zero_not_nan():
    positions, _ = ring()
    resting = np.zeros((N_RING, 2))
    assert polarization(resting) == 0.0
    assert milling(positions, resting) == 0.0
    # Half the flock resting, half flying east: the mean unit velocity is half a unit long.
    half = np.zeros((N_RING, 2))
    half[: N_RING // 2] = [2.0, 0.0]
    assert polarization(half) == 0.5


def test_lone_bird_sits_on_its_centre_of_mass_and_does_not_mill():
    assert milling([[4.0, 5.0]], [[1.0, 0.0]]) == 0.0


def test_leader_fraction_counts_status_above_one_half():
    assert leader_fraction([0.0, 1.0, 1.0, 0.6, 0.5, 0.0, 0.0, 0.0]) == 3 / 8


SQUARE_AND_STRAGGLER = np.array([[0.0, 0.0], [3.0, 0.0], [3.0, 4.0], [10.0, 4.0]])


def test_nearest_neighbour_distance():
    # Nearest distances 3, 3, 4 and 7.
    assert mean_nearest_neighbour_distance(SQUARE_AND_STRAGGLER) == 4.25
    assert math.isnan(mean_nearest_neighbour_distance([[1.0, 2.0]]))


def test_radius_of_gyration_of_a_square():
    corners = np.array([[1.0, 1.0], [-1.0, 1.0], [-1.0, -1.0], [1.0, -1.0]]) + [7.0, 7.0]
    assert radius_of_gyration(corners) == math.sqrt(2.0)


def test_stacked_frames_give_one_value_per_frame():
    frames = [ring(), ring(-1.0), (SQUARE_AND_STRAGGLER.repeat(3, axis=0), np.zeros((12, 2)))]
    positions = np.stack([p for p, _ in frames])
    velocities = np.stack([v for _, v in frames])
    status = np.zeros((3, 12))
    status[1, :3] = 1.0
    stacked = observe_arrays(positions, velocities, status)
    for t, (p, v) in enumerate(frames):
        single = observe_arrays(p, v, status[t])
        for name in OBSERVABLES:
            assert stacked[name].shape == (3,)
            assert stacked[name][t] == single[name]


def test_observe_reads_the_current_frame_of_a_simulation():
    positions, velocities = ring()
    params = murmurex.Parameters()
    params.kN_BIRDS, params.kM = N_RING, 3
    sim = murmurex.Simulation2d(params, murmurex.MT19937(0), np.hstack([positions, velocities]))
    values = observe(sim)
    assert tuple(values) == OBSERVABLES
    assert values["polarization"] == pytest.approx(0.0, abs=1e-14)
    assert values["milling"] == pytest.approx(1.0, abs=1e-14)
    assert values["leader_fraction"] == 0.0
    chord = 2 * RADIUS * math.sin(math.pi / N_RING)
    assert values["nn_distance"] == pytest.approx(chord, rel=1e-14)
    assert values["gyration_radius"] == pytest.approx(RADIUS, rel=1e-14)


def clusters(centres, per_cluster=20, spread=1.0, seed=0):
    """Birds scattered in separate discs around the given centres."""
    rng = np.random.default_rng(seed)
    parts = []
    for centre, count in zip(centres, per_cluster if np.ndim(per_cluster) else [per_cluster] * len(centres)):
        angle = rng.uniform(0, 2 * np.pi, count)
        radius = spread * np.sqrt(rng.uniform(0, 1, count))
        parts.append(np.asarray(centre) + np.stack([radius * np.cos(angle), radius * np.sin(angle)], 1))
    return np.concatenate(parts)


@pytest.mark.parametrize(
    ("positions", "threshold", "expected"),
    [
        # Three discs far apart, of 30, 20 and 10 birds.
        (clusters([(0, 0), (100, 0), (0, -100)], [30, 20, 10]), None, (3, 0.5)),
        # The same flock seen at a million times the scale: the default threshold follows it.
        (1e6 * clusters([(0, 0), (100, 0), (0, -100)], [30, 20, 10]), None, (3, 0.5)),
        # A chain of birds 1 apart is one group at threshold 1 (inclusive), each alone below it.
        (np.stack([np.arange(6.0), np.zeros(6)], 1), 1.0, (1, 1.0)),
        (np.stack([np.arange(6.0), np.zeros(6)], 1), 0.999, (6, 1 / 6)),
        # Birds on the same spot are one group even at threshold 0.
        (np.zeros((4, 2)), None, (1, 1.0)),
        (np.array([[2.0, 3.0]]), None, (1, 1.0)),
    ],
    ids=["three-discs", "three-discs-scaled", "chain-at-threshold", "chain-below", "coincident", "lone"],
)
def test_groups_are_the_connected_components(positions, threshold, expected):
    count, largest = observables.groups(positions, threshold)
    assert (count, largest) == expected
    assert isinstance(count, int) and isinstance(largest, float)


def test_group_threshold_factor_splits_a_flock_with_a_gap():
    # Two discs of typical spacing about 0.12 whose edges are 1.2 apart.
    positions = clusters([(0, 0), (5.2, 0)], 200, spread=2.0, seed=3)
    assert observables.groups(positions) == (2, 0.5)
    assert observables.groups(positions, factor=15.0) == (1, 1.0)


def test_groups_of_stacked_frames_match_frame_by_frame():
    frames = np.stack([clusters([(0, 0), (50, 50)], 10, seed=s) for s in range(3)])
    frames[1, :10] += 1000.0
    frames[2, 10:] = frames[2, :10] + 0.5  # the second disc moves onto the first
    counts, largest = observables.groups(frames)
    assert counts.shape == largest.shape == (3,)
    for t in range(3):
        assert (counts[t], largest[t]) == observables.groups(frames[t])
    observed = observe_arrays(frames, np.ones_like(frames), np.zeros((3, 20)))
    np.testing.assert_array_equal(observed["group_count"], counts)
    np.testing.assert_array_equal(observed["largest_group_fraction"], largest)
    np.testing.assert_array_equal(counts, [2, 2, 1])


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"threshold": -1.0}, "threshold"),
    ({"threshold": float("nan")}, "threshold"),
    ({"factor": 0.0}, "factor"),
])
def test_bad_group_thresholds_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        observables.groups(np.zeros((3, 2)), **kwargs)
