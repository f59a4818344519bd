"""Size, extent and correlation length of each group, against groups whose answers are planted."""

import numpy as np
import pytest
from scipy.spatial.distance import pdist

from murmurex_lab import group_labels, group_measures

from planted import BESSEL_J0_FIRST_ZERO, bessel_field


def patch(n: int, seed: int, origin: float) -> np.ndarray:
    return origin + np.random.default_rng(seed).uniform(0.0, np.sqrt(n), (n, 2))


# Three far-apart groups: (birds, k0 of its field, its label), listed out of order.
GROUPS = [(600, 0.5, 7), (5, 0.5, 2), (900, 0.8, 5)]


def flock(turning: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    points, velocities, labels = [], [], []
    for k, (n, k0, label) in enumerate(GROUPS):
        p = patch(n, seed=k, origin=1000.0 * k)
        centre = p.mean(axis=0)
        spin = turning * np.stack([-(p[:, 1] - centre[1]), p[:, 0] - centre[0]], axis=1)
        points.append(p)
        velocities.append(bessel_field(p, k0, seed=10 + k, modes=300) + spin)
        labels.append(np.full(n, label))
    return np.concatenate(points), np.concatenate(velocities), np.concatenate(labels)


@pytest.mark.parametrize(("turning", "modes"), [(0.0, "translation"), (3.0, "affine")])
def test_each_group_has_its_own_size_extent_and_correlation_length(turning: float,
                                                                   modes: str) -> None:
    p, v, labels = flock(turning)
    m = group_measures(p, v, labels, modes=modes)  # type: ignore[arg-type]
    by_size = sorted(GROUPS, key=lambda g: -g[0])
    assert m.group.values.tolist() == [g[2] for g in by_size]
    assert m.birds.values.tolist() == [g[0] for g in by_size]
    for label, n, k0 in ((g[2], g[0], g[1]) for g in by_size):
        row, mine = m.sel(group=label), p[labels == label]
        assert float(row.diameter) == pytest.approx(pdist(mine).max(), rel=1e-12)
        spread = np.sqrt(((mine - mine.mean(axis=0)) ** 2).sum(axis=1).mean())
        assert float(row.gyration_radius) == pytest.approx(spread, rel=1e-12)
        if n >= m.attrs["min_birds"]:
            assert float(row.xi) == pytest.approx(BESSEL_J0_FIRST_ZERO / k0, rel=0.06)
            assert str(row.xi_status.values) == "ok"
        else:
            assert np.isnan(float(row.xi)) and "fewer than" in str(row.xi_status.values)


def test_a_turning_group_hides_its_length_unless_the_turn_is_taken_away() -> None:
    p, v, labels = flock(3.0)
    # About its mean velocity alone the rigid turn dominates the group's fluctuations.
    xi = float(group_measures(p, v, labels).isel(group=0).xi)
    assert np.isnan(xi) or abs(xi / (BESSEL_J0_FIRST_ZERO / 0.8) - 1) > 0.3


def test_the_groups_found_are_those_of_group_labels() -> None:
    p, v, _ = flock(0.0)
    found = group_measures(p, v)
    labels = group_labels(p)
    assert found.group.values.tolist() == sorted(set(labels.tolist()))
    assert found.birds.values.tolist() == np.bincount(labels).tolist()


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"groups": False}, ValueError, "per group"),
    ({"groups": np.zeros(3)}, ValueError, "one label per bird"),
    ({"min_birds": 1}, ValueError, "min_birds"),
    ({"modes": "rigid"}, ValueError, "modes"),
    ({"quantity": "spin"}, ValueError, "quantity"),
    ({"velocities": np.zeros((4, 2))}, ValueError, "shape"),
    ({"velocities": np.full((20, 2), np.nan)}, ValueError, "velocities must be finite"),
])
def test_bad_input_is_refused_in_one_line(kwargs: dict[str, object], error: type[Exception],
                                          message: str) -> None:
    args: dict[str, object] = {"positions": patch(20, 0, 0.0), "velocities": np.ones((20, 2))}
    with pytest.raises(error, match=message):
        group_measures(**(args | kwargs))  # type: ignore[arg-type]
