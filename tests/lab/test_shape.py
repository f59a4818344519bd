"""The diameter and convex hull of a frame against brute force, on shapes that break hulls."""

import numpy as np
import pytest

from murmurex_lab.core.observables import convex_hull, diameter


def _brute(p: np.ndarray) -> float:
    if len(p) < 2:
        return 0.0
    d = p[:, None] - p[None]
    return float(np.hypot(d[..., 0], d[..., 1]).max())


_RNG = np.random.default_rng(7)
_RING = np.linspace(0, 2 * np.pi, 97, endpoint=False)


@pytest.mark.parametrize("points", [
    np.empty((0, 2)),
    np.array([[1.0, 2.0]]),
    np.full((5, 2), 3.0),                                     # all at one point
    np.c_[np.arange(9.0), 2 * np.arange(9.0)],                # collinear
    np.round(_RNG.uniform(0, 4, (80, 2))),                    # lattice: ties everywhere
    np.c_[np.cos(_RING), np.sin(_RING)] * 1e12 + 1e14,        # every bird a corner, far out
    np.r_[_RNG.normal(size=(200, 2)), [[50.0, -50.0]]],       # clump and one outlier
    _RNG.normal(size=(500, 2)),
], ids=["empty", "one", "coincident", "collinear", "lattice", "ring", "outlier", "gauss"])
def test_diameter_is_the_brute_force_maximum(points):
    assert diameter(points) == _brute(points)
    hull = convex_hull(points)
    # Every bird lies inside or on the hull, and every corner is a bird.
    for a, b in zip(hull, np.roll(hull, -1, axis=0)) if len(hull) >= 3 else []:
        cross = (b[0] - a[0]) * (points[:, 1] - a[1]) - (b[1] - a[1]) * (points[:, 0] - a[0])
        assert np.all(cross >= -1e-9 * np.abs(points).max())
    assert all((points == c).all(axis=1).any() for c in hull)


def test_hull_refuses_a_wrong_shape():
    with pytest.raises(ValueError, match=r"shape \(N, 2\)"):
        convex_hull(np.zeros((3, 3)))
