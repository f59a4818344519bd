"""Fluctuations about a group's translation or its best linear field, of velocity, speed or
heading, against fields whose correlation is known."""

from collections.abc import Callable

import numpy as np
import pytest
from scipy.special import j0

from murmurex_lab import correlation, correlation_length, fluctuations

BESSEL_J0_FIRST_ZERO = 2.404825557695773
K0 = 0.8


def scatter(n: int, seed: int = 0) -> np.ndarray:
    side = np.sqrt(n)
    return np.random.default_rng(seed).uniform(0.0, side, (n, 2))


def waves(points: np.ndarray, k0: float, seed: int, modes: int = 300) -> np.ndarray:
    """A random scalar field of plane waves with |k| = k0, unit variance: its correlation is
    J0(k0 r)."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, modes)
    k = k0 * np.stack([np.cos(angle), np.sin(angle)], axis=1)
    return np.cos(points @ k.T + rng.uniform(0, 2 * np.pi, modes)).sum(1) * np.sqrt(2 / modes)


def affine(points: np.ndarray, u: tuple[float, float], m: list[list[float]]) -> np.ndarray:
    return np.asarray(u) + (points - points.mean(axis=0)) @ np.asarray(m).T


ROTATION, DILATION, SHEAR = [[0, -1], [1, 0]], [[1, 0], [0, 1]], [[0, 1], [1, 0]]


def headings(n: int, seed: int) -> np.ndarray:
    a = np.random.default_rng(seed).uniform(0, 2 * np.pi, n)
    return np.stack([np.cos(a), np.sin(a)], axis=1)


# Velocities that are, for the quantity named, exactly the mode the fit takes away; and a
# (modes, quantity) under which the same flock does fluctuate.
NO_FLUCTUATIONS: list[tuple[str, str, Callable[[np.ndarray], np.ndarray],
                            tuple[str, str] | None]] = [
    ("velocity", "affine", lambda p: affine(p, (2.0, 1.0), ROTATION),
     ("translation", "velocity")),
    ("velocity", "affine", lambda p: affine(p, (0.0, 0.0), DILATION) * -3.0,
     ("translation", "velocity")),
    ("velocity", "affine", lambda p: affine(p, (5.0, -1.0), SHEAR), ("translation", "velocity")),
    ("velocity", "affine", lambda p: affine(p, (1.0, 1.0), [[0.3, -2.0], [0.7, 0.1]]),
     ("affine", "speed")),
    # Speed 30 + g·(r − r̄) in random directions.
    ("speed", "affine",
     lambda p: (30.0 + affine(p, (0.0, 0.0), [[0.2, -0.1]])[:, :1]) * headings(len(p), 4),
     ("translation", "speed")),
    ("speed", "translation", lambda p: 3.0 * headings(len(p), 5), ("affine", "orientation")),
    # One heading, any speeds.
    ("orientation", "translation",
     lambda p: np.random.default_rng(6).uniform(0.5, 2, (len(p), 1)) * [[0.6, 0.8]],
     ("translation", "speed")),
    # A flock at rest, as at a run's first record, has no headings.
    ("orientation", "affine", lambda p: np.zeros_like(p), None),
]


@pytest.mark.parametrize(("quantity", "modes", "field", "contrast"), NO_FLUCTUATIONS)
def test_a_flock_moving_as_the_removed_mode_has_no_fluctuations(
        quantity: str, modes: str, field: Callable[[np.ndarray], np.ndarray],
        contrast: tuple[str, str] | None) -> None:
    p = scatter(300, seed=2)
    v = field(p)
    dq, counted = fluctuations(p, v, modes=modes, quantity=quantity)  # type: ignore[arg-type]
    assert counted.all() and np.all(dq == 0.0)
    c = correlation(p, v, bins=8, modes=modes, quantity=quantity)  # type: ignore[arg-type]
    assert c.attrs["variance"] == 0.0 and np.isnan(c.C).all()
    if contrast is not None:
        other = fluctuations(p, v, modes=contrast[0], quantity=contrast[1])  # type: ignore[arg-type]
        assert np.abs(other[0]).max() > 1e-3


def test_each_group_loses_its_own_linear_field() -> None:
    left, right = scatter(200, seed=1), scatter(150, seed=3) + 500.0
    p = np.concatenate([left, right])
    v = np.concatenate([affine(left, (1.0, 0.0), ROTATION), affine(right, (-2.0, 3.0), SHEAR)])
    labels = np.repeat([4, 1], [200, 150])
    dq, counted = fluctuations(p, v, labels, modes="affine")
    assert counted.all() and np.all(dq == 0.0)
    assert np.abs(fluctuations(p, v, modes="affine")[0]).max() > 1.0


def test_a_velocity_field_of_known_correlation_survives_a_planted_linear_mode() -> None:
    p = scatter(2000, seed=7)
    field = np.stack([waves(p, K0, 1), waves(p, K0, 2)], axis=1)
    v = field + 0.5 * affine(p, (3.0, -1.0), [[0.3, -1.0], [1.2, -0.2]])
    bins = np.linspace(0, 3 * BESSEL_J0_FIRST_ZERO / K0, 31)
    affine_c = correlation(p, v, bins=bins, modes="affine")
    near = affine_c.r.values < 2.5 * BESSEL_J0_FIRST_ZERO / K0
    np.testing.assert_allclose(affine_c.C[near], j0(K0 * affine_c.r[near]), atol=0.12)
    assert float(affine_c.xi) == pytest.approx(BESSEL_J0_FIRST_ZERO / K0, rel=0.05)
    # The planted mode holds most of the variance: about the mean alone C never crosses 0 there.
    assert float(np.nanmin(correlation(p, v, bins=bins).C[near])) > 0.5


@pytest.mark.parametrize("modes", ["translation", "affine"])
def test_a_speed_field_of_known_correlation_is_read_whatever_the_headings(modes: str) -> None:
    p = scatter(2000, seed=8)
    speed = 10.0 + waves(p, K0, 3)
    if modes == "affine":
        speed = speed + affine(p, (0.0, 0.0), [[0.08, -0.05]])[:, 0]
    v = speed[:, None] * headings(len(p), 9)
    c = correlation(p, v, bins=np.linspace(0, 3 * BESSEL_J0_FIRST_ZERO / K0, 31),
                    modes=modes, quantity="speed")  # type: ignore[arg-type]
    near = c.r.values < 2.5 * BESSEL_J0_FIRST_ZERO / K0
    np.testing.assert_allclose(c.C[near], j0(K0 * c.r[near]), atol=0.12)
    # The random headings are independent: the velocities themselves do not correlate.
    velocity = correlation(p, v, bins=c.r_upper.values[:3].tolist(), modes=modes)  # type: ignore[arg-type]
    assert np.all(np.abs(velocity.C.values[1:]) < 0.1)


def test_orientation_sees_the_headings_and_not_the_speeds() -> None:
    p = scatter(2000, seed=10)
    angle = 0.7 + 0.05 * waves(p, K0, 4)
    speed = np.random.default_rng(11).uniform(0.2, 5.0, len(p))
    v = speed[:, None] * np.stack([np.cos(angle), np.sin(angle)], axis=1)
    bins = np.linspace(0, 3 * BESSEL_J0_FIRST_ZERO / K0, 31)
    c = correlation(p, v, bins=bins, quantity="orientation")
    near = c.r.values < 2.5 * BESSEL_J0_FIRST_ZERO / K0
    np.testing.assert_allclose(c.C[near], j0(K0 * c.r[near]), atol=0.12)
    assert correlation_length(p, v, bins=bins, quantity="orientation") == \
        pytest.approx(BESSEL_J0_FIRST_ZERO / K0, rel=0.05)
    # The speeds are independent noise, which dominates the velocity fluctuations.
    assert float(np.nanmax(np.abs(correlation(p, v, bins=bins).C[2:]))) < 0.1


@pytest.mark.parametrize(("points", "modes", "counted"), [
    # A translation needs 2 birds; a linear field 1 + the rank of the spread, plus one.
    ([[0, 0], [1, 0]], "translation", True),
    ([[0, 0]], "translation", False),
    ([[0, 0], [1, 0], [2, 0]], "affine", True),
    ([[0, 0], [1, 0]], "affine", False),
    ([[0, 0], [1, 0], [0, 1]], "affine", False),
    ([[0, 0], [1, 0], [0, 1], [1, 1]], "affine", True),
])
def test_small_groups_count_only_with_birds_to_spare(points: list[list[float]], modes: str,
                                                     counted: bool) -> None:
    p = np.asarray(points, dtype=np.float64)
    v = np.random.default_rng(0).normal(size=p.shape)
    assert fluctuations(p, v, modes=modes)[1].tolist() == [counted] * len(p)  # type: ignore[arg-type]


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"modes": "rigid"}, "modes"),
    ({"quantity": "heading"}, "quantity"),
    ({"quantity": "orientation", "velocities": np.eye(6, 2)}, "orientation needs"),
    ({"modes": "affine", "velocities": np.full((6, 2), np.nan)}, "velocities must be finite"),
])
def test_bad_choices_are_refused_in_one_line(kwargs: dict[str, object], message: str) -> None:
    args: dict[str, object] = {"positions": scatter(6), "velocities": np.ones((6, 2))} | kwargs
    with pytest.raises(ValueError, match=message):
        correlation(**args)  # type: ignore[arg-type]
