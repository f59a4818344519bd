"""Velocity correlation C(r) and correlation length against fields whose answer is known."""

import numpy as np
import pytest
from scipy.spatial import cKDTree

from murmurex_lab import correlation, correlation_length, group_labels, groups

from planted import BESSEL_J0_FIRST_ZERO, bessel_field


def scatter(n: int, density: float = 1.0, seed: int = 0) -> np.ndarray:
    side = np.sqrt(n / density)
    return np.random.default_rng(seed).uniform(0.0, side, (n, 2))


@pytest.mark.parametrize("method", ["pairs", "tree"])
@pytest.mark.parametrize("k0", [0.4, 0.8])
def test_smooth_field_has_the_correlation_length_of_its_scale(method: str, k0: float) -> None:
    p = scatter(2000, density=1.0)
    v = bessel_field(p, k0)
    c = correlation(p, v, bins=np.linspace(0, 3 * BESSEL_J0_FIRST_ZERO / k0, 61), method=method)
    assert c.attrs["method"] == method
    assert float(c.xi) == pytest.approx(BESSEL_J0_FIRST_ZERO / k0, rel=0.05)


def plane_wave(points: np.ndarray, wavelength: float) -> np.ndarray:
    """δv = (cos(2πx/λ), 0): averaged over the directions of the pairs, C(r) = J0(2πr/λ)."""
    return np.stack([np.cos(2 * np.pi * points[:, 0] / wavelength), np.zeros(len(points))], 1)


@pytest.mark.parametrize(("n", "density", "wavelength", "method"), [
    (4096, 1.0, 8.0, "auto"),    # eight wavelengths across
    (4096, 1.0, 16.0, "auto"),   # ξ about 13 bin widths
    (2048, 1.0, 6.0, "auto"),
    (2049, 1.0, 6.0, "auto"),
    (4096, 1.0, 8.0, "fft"),     # pair distances off by up to half a bin's diagonal
    (4096, 1.0, 16.0, "fft"),
])
def test_default_bins_find_the_first_zero_of_a_plane_wave_at_every_size(
        n: int, density: float, wavelength: float, method: str) -> None:
    p = scatter(n, density, seed=n)
    c = correlation(p, plane_wave(p, wavelength), method=method)  # type: ignore[arg-type]
    width = float(c.r_upper[0] - c.r_lower[0])
    assert float(c.r_upper[-1]) >= np.hypot(*np.ptp(p, axis=0)) * (1 - 1e-12)  # the whole flock
    assert c.xi_status.item() == "ok"
    assert float(c.xi) == pytest.approx(BESSEL_J0_FIRST_ZERO * wavelength / (2 * np.pi),
                                        abs=width)


def test_one_bird_more_past_the_exact_size_moves_the_length_by_less_than_a_bin() -> None:
    # ξ about 25 bin widths: beyond the reach of any bins cut at a few tens of spacings.
    p = scatter(2049, 16.0, seed=9)
    v = plane_wave(p, 8.0)
    below, above = correlation(p[:2048], v[:2048]), correlation(p, v)
    width = float(above.r_upper[0])
    assert np.isfinite(float(below.xi)) and np.isfinite(float(above.xi))
    assert abs(float(above.xi) - float(below.xi)) < width


def checkerboard(side: int) -> tuple[np.ndarray, np.ndarray]:
    """A unit lattice whose neighbours fly opposite ways: C = -1 at the first spacing."""
    i, j = np.meshgrid(np.arange(side), np.arange(side))
    p = np.stack([i.ravel(), j.ravel()], 1).astype(np.float64)
    sign = np.where((i + j).ravel() % 2 == 0, 1.0, -1.0)
    return p, np.stack([sign, np.zeros(len(p))], 1)


def rigid(n: int) -> tuple[np.ndarray, np.ndarray]:
    p = scatter(n, seed=3)
    return p, np.tile([0.1, 0.7], (n, 1))  # 0.1 and 0.7 leave rounding in the mean


def wave_within_half_its_length(n: int) -> tuple[np.ndarray, np.ndarray]:
    p = scatter(n, 4.0, seed=4)
    return p, plane_wave(p, 16.0)


@pytest.mark.parametrize(("flock", "bins", "status"), [
    (lambda: checkerboard(30), None, "below the first bin's resolution"),
    (lambda: rigid(300), None, "no velocity fluctuations"),
    (lambda: wave_within_half_its_length(600), np.linspace(0, 2.0, 9),
     "no zero crossing within the flock"),
    (lambda: checkerboard(10), [200.0, 300.0], "no pairs within the bins"),
], ids=["anticorrelated-neighbours", "rigid", "short-bins", "empty-bins"])
@pytest.mark.parametrize("groups_arg", [False, True])
def test_a_nan_length_says_why(flock, bins, status: str, groups_arg: bool) -> None:
    p, v = flock()
    c = correlation(p, v, bins=bins, groups=groups_arg)
    assert np.isnan(float(c.xi)) and c.xi_status.item() == status
    if status == "no velocity fluctuations":
        assert np.isnan(c.C.values).all() and c.attrs["variance"] == 0.0


def test_independent_velocities_give_no_length_or_one_near_the_nearest_neighbour() -> None:
    # Without correlation the first bin's C is a coin toss about 0: below the first bin's
    # resolution where it comes out <= 0, else crossing within a few bins.
    statuses = []
    for seed in range(8):
        p = scatter(1000, seed=seed)
        c = correlation(p, np.random.default_rng(seed).normal(size=p.shape))
        well_sampled = c.pairs.values >= 500
        assert np.max(np.abs(c.C.values[well_sampled])) < 0.1
        statuses.append(c.xi_status.item())
        spacing = cKDTree(p).query(p, k=2)[0][:, 1].mean()
        assert c.xi_status.item() == "below the first bin's resolution" or \
            float(c.xi) < 3.0 * spacing
    assert "below the first bin's resolution" in statuses


@pytest.mark.parametrize(("n", "bins"), [(700, None), (700, 25), (3000, None),
                                         (3000, np.linspace(0.5, 6.0, 12))])
def test_methods_and_thread_counts_give_the_same_bits(n: int, bins: object) -> None:
    p = scatter(n, seed=n)
    v = bessel_field(p, 0.7) + np.random.default_rng(n).normal(scale=0.3, size=p.shape)
    results = [correlation(p, v, bins=bins, method=method, threads=threads)
               for method, threads in [("pairs", 1), ("tree", 1), ("pairs", 2), ("tree", 7),
                                       ("auto", None)]]
    assert {r.attrs["method"] for r in results[:2]} == {"pairs", "tree"}
    for r in results[1:]:
        np.testing.assert_array_equal(r.pairs, results[0].pairs)
        assert r.C.values.tobytes() == results[0].C.values.tobytes()
        assert np.float64(r.xi).tobytes() == np.float64(results[0].xi).tobytes()


def disc(n: int, radius: float, seed: int = 0) -> np.ndarray:
    rng = np.random.default_rng(seed)
    r = radius * np.sqrt(rng.uniform(0, 1, n))
    a = rng.uniform(0, 2 * np.pi, n)
    return np.stack([r * np.cos(a), r * np.sin(a)], axis=1)


def rotation(p: np.ndarray, omega: float) -> np.ndarray:
    return omega * np.stack([-p[:, 1], p[:, 0]], axis=1)


def test_rigid_rotation_is_scale_free_and_blind_to_the_rate_and_sense() -> None:
    # A rigidly turning disc has C(r) = <a·b>_r / <|a|²> for offsets a, b from the centre: a
    # function of r / R alone, whatever the rate or sense of the turn.
    small, large = disc(1500, 10.0), disc(1500, 30.0)
    xi_small = correlation(small, rotation(small, 1.0), bins=np.linspace(0, 20, 41))
    xi_large = correlation(large, rotation(large, -7.0), bins=np.linspace(0, 60, 41))
    assert float(xi_small.xi) / 10.0 == pytest.approx(float(xi_large.xi) / 30.0, rel=1e-12)
    np.testing.assert_allclose(xi_small.C, xi_large.C, rtol=1e-12)
    # Turning every velocity by 90° keeps every dot product: rotation reads as expansion.
    expansion = correlation(small, small, bins=np.linspace(0, 20, 41))
    np.testing.assert_allclose(expansion.C, xi_small.C, rtol=1e-12)
    assert 0.5 * 10.0 < float(xi_small.xi) < 2.0 * 10.0


@pytest.mark.parametrize("groups_arg", [False, True])
@pytest.mark.parametrize("method", ["pairs", "tree"])
def test_a_common_velocity_changes_nothing(groups_arg: bool, method: str) -> None:
    p = scatter(800)
    v = bessel_field(p, 0.5)
    base = correlation(p, v, bins=20, groups=groups_arg, method=method)
    moved = correlation(p, v + np.array([37.0, -12.5]), bins=20, groups=groups_arg, method=method)
    np.testing.assert_allclose(moved.C, base.C, rtol=1e-9, atol=1e-12)
    assert float(moved.xi) == pytest.approx(float(base.xi), rel=1e-9)


def test_direct_sums_and_tree_counts_agree_pair_for_pair() -> None:
    p = scatter(1200, seed=5)
    v = np.random.default_rng(5).normal(size=p.shape) + bessel_field(p, 0.3)
    edges = np.concatenate([[0.25], np.linspace(1, 12, 23)])  # a first edge above 0 too
    a = correlation(p, v, bins=edges, method="pairs")
    b = correlation(p, v, bins=edges, method="tree")
    np.testing.assert_array_equal(a.pairs, b.pairs)
    np.testing.assert_allclose(a.C, b.C, rtol=1e-10)
    assert a.pairs.sum() > 0


def test_groups_take_fluctuations_about_their_own_mean() -> None:
    # Two far-apart swarms of independent noise flying opposite ways: about the flock's mean
    # every bird carries its swarm's drift, so C stays near 1 inside a swarm; about each
    # swarm's own mean the noise is all that is left.
    rng = np.random.default_rng(3)
    left, right = scatter(400, seed=1), scatter(400, seed=2) + np.array([500.0, 0.0])
    p = np.concatenate([left, right])
    v = rng.normal(scale=0.2, size=p.shape)
    v[:400, 0] += 1.0
    v[400:, 0] -= 1.0
    bins = np.linspace(0, 10, 21)
    whole = correlation(p, v, bins=bins)
    split = correlation(p, v, bins=bins, groups=True)
    assert split.attrs["groups"] == 2
    assert whole.xi_status.item() == "no zero crossing within the flock"
    assert float(np.nanmin(whole.C)) > 0.8
    assert float(np.nanmax(np.abs(split.C[1:]))) < 0.25
    labels = np.repeat([7, 9], 400)
    np.testing.assert_allclose(correlation(p, v, bins=bins, groups=labels).C, split.C)


@pytest.mark.parametrize("threshold", [None, 1.2, 3.0])
def test_group_labels_partition_as_groups_counts(threshold: float | None) -> None:
    p = np.concatenate([scatter(300, seed=4), scatter(50, seed=6) + 40.0, [[100.0, 100.0]]])
    labels = group_labels(p, threshold)
    count, largest = groups(p, threshold)
    assert len(np.unique(labels)) == count
    sizes = np.bincount(labels)
    assert sizes[0] / len(p) == largest and np.all(np.diff(sizes) <= 0)
    stacked = group_labels(np.stack([p, p[::-1]]), threshold)
    np.testing.assert_array_equal(stacked[0], labels)


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"positions": np.zeros((1, 2)), "velocities": np.zeros((1, 2))}, "at least 2 birds"),
    ({"velocities": np.zeros((5, 2))}, "shape"),
    ({"bins": 0}, "bins"),
    ({"bins": [0.0, 2.0, 1.0]}, "increasing"),
    ({"groups": np.zeros(3)}, "one label per bird"),
    ({"method": "fast"}, "method"),
    ({"method": "fft", "groups": True}, "groups need 'pairs' or 'tree'"),
    ({"method": "fft", "bins": [0.0, 1e-4]}, "would need a grid of"),
    ({"velocities": np.full((10, 2), np.nan)}, "velocities must be finite"),
    ({"threads": 0}, "threads"),
    ({"threads": 2.0}, "threads"),
    ({"bins": True}, "bins"),
])
def test_bad_input_is_refused_in_one_line(kwargs: dict[str, object], message: str) -> None:
    p = scatter(10)
    args: dict[str, object] = {"positions": p, "velocities": np.ones_like(p)} | kwargs
    with pytest.raises(ValueError, match=message):
        correlation(**args)  # type: ignore[arg-type]


def test_length_alone_is_the_zero_of_the_function() -> None:
    p = scatter(500)
    v = bessel_field(p, 0.6)
    assert correlation_length(p, v, bins=30) == float(correlation(p, v, bins=30).xi)
