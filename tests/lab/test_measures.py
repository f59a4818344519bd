"""The native flock measures against brute-force NumPy on small hand-made and random flocks."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from murmurex_lab import _native, groups
from murmurex_lab.analysis import correlation, correlation_length

RNG = np.random.default_rng(11)
LATTICE = np.stack(np.meshgrid(np.arange(9.0) * 0.1, np.arange(7.0) * 0.1), -1).reshape(-1, 2)

FLOCKS = {
    "random": RNG.uniform(0.0, 20.0, (400, 2)),
    # Every bird has four neighbours at one distance, and pairs sit exactly at lattice spacings.
    "lattice": LATTICE,
    "duplicates": np.repeat(RNG.uniform(0.0, 5.0, (40, 2)), 3, axis=0),
    "one-point": np.full((50, 2), 3.25),
    "two-clumps": np.concatenate([RNG.normal(0.0, 0.1, (60, 2)), RNG.normal(50.0, 0.1, (40, 2))]),
    "clump-and-outliers": np.concatenate([RNG.normal(0.0, 1e-4, (120, 2)),
                                          [[1e6, 0.0], [-1e6, 3e5], [0.0, 7e5]]]),
    "collinear": np.stack([RNG.uniform(0.0, 10.0, 150), np.full(150, 2.0)], 1),
    "offset-1e12": 1e12 + RNG.uniform(0.0, 1.0, (200, 2)),
    "tiny": 1e-9 * RNG.uniform(0.0, 1.0, (100, 2)),
    "two": np.array([[0.0, 0.0], [3.0, 4.0]]),
    "three": np.array([[0.0, 0.0], [1.0, 0.0], [5.0, 0.0]]),
}


def brute_d2(p: np.ndarray) -> np.ndarray:
    d = p[:, None, :] - p[None, :, :]
    return d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]


def brute_nearest(p: np.ndarray) -> np.ndarray:
    d2 = brute_d2(p)
    np.fill_diagonal(d2, np.inf)
    return np.sqrt(d2.min(axis=1))


def brute_labels(p: np.ndarray, threshold: float) -> np.ndarray:
    """Components of d² <= threshold² by label propagation, numbered largest first, ties by the
    lowest bird."""
    linked = brute_d2(p) <= threshold * threshold
    labels = np.arange(len(p))
    while True:
        lower = np.where(linked, labels[None, :], len(p)).min(axis=1)
        if np.array_equal(lower, labels):
            break
        labels = lower
    roots, first, inverse, sizes = np.unique(labels, return_index=True, return_inverse=True,
                                            return_counts=True)
    rank = np.empty(len(roots), dtype=np.int64)
    rank[np.lexsort((first, -sizes))] = np.arange(len(roots))
    return rank[inverse]


def brute_pair_sums(p, dv, edges, labels=None):
    i, j = np.triu_indices(len(p), k=1)
    if labels is not None:
        keep = labels[i] == labels[j]
        i, j = i[keep], j[keep]
    d = np.hypot(p[i, 0] - p[j, 0], p[i, 1] - p[j, 1])
    b = np.searchsorted(edges, d, side="left") - 1
    keep = (b >= 0) & (b < len(edges) - 1) & (d > 0)
    dot = (dv[i] * dv[j]).sum(axis=1)[keep]
    nb = len(edges) - 1
    return np.bincount(b[keep], minlength=nb), np.bincount(b[keep], dot, minlength=nb)


@pytest.mark.parametrize("name", FLOCKS)
def test_nearest_distances_are_the_exact_nearest_other_bird(name):
    p = FLOCKS[name]
    np.testing.assert_array_equal(_native.nearest_distances(p), brute_nearest(p))


@pytest.mark.parametrize(("points", "expected"), [
    (np.empty((0, 2)), []),
    (np.array([[1.0, 2.0]]), [np.inf]),
], ids=["none", "lone"])
def test_nearest_distances_of_fewer_than_two_birds(points, expected):
    np.testing.assert_array_equal(_native.nearest_distances(points), expected)


@pytest.mark.parametrize("threshold", ["default", "spacing", "zero"])
@pytest.mark.parametrize("name", FLOCKS)
def test_group_labels_are_the_components_within_the_threshold(name, threshold):
    p = FLOCKS[name]
    # The lattice spacing as computed, so pairs sit exactly at the threshold; 0 joins only birds
    # at one position.
    reach = {"default": 4.0 * float(np.median(brute_nearest(p))), "spacing": 0.1,
             "zero": 0.0}[threshold]
    given = None if threshold == "default" else reach
    np.testing.assert_array_equal(_native.group_labels(p, given), brute_labels(p, reach))


@pytest.mark.parametrize("grouped", [False, True], ids=["all-pairs", "within-groups"])
@pytest.mark.parametrize("edges", [np.linspace(0.0, 3.0, 31), np.array([0.05, 0.1, 0.2, 0.4, 1.0]),
                                   np.array([0.0, 1e-3, 1e9])], ids=["uniform", "uneven", "wide"])
@pytest.mark.parametrize("name", FLOCKS)
def test_pair_sums_match_every_pair(name, edges, grouped):
    p = FLOCKS[name]
    span = float(np.ptp(p, axis=0).max()) or 1.0
    edges = edges * (span / 3.0 if span < 1e5 else 1.0)
    dv = np.random.default_rng(len(p)).normal(size=p.shape)
    labels = _native.group_labels(p) if grouped else None
    counts, sums = _native.pair_sums(p, dv, edges, labels)
    want_counts, want_sums = brute_pair_sums(p, dv, edges, labels)
    np.testing.assert_array_equal(counts, want_counts)
    np.testing.assert_allclose(sums, want_sums, rtol=1e-12, atol=1e-12 * np.abs(want_sums).max(initial=0))


def test_pair_sums_bin_pairs_lying_on_an_edge_below_it():
    # Lattice pairs at exactly 1 and 2 apart go to the bins that end there.
    p = np.stack([np.arange(5.0), np.zeros(5)], 1)
    counts, _ = _native.pair_sums(p, np.ones_like(p), [0.0, 1.0, 2.0, 3.0])
    np.testing.assert_array_equal(counts, [4, 3, 2])


@pytest.mark.parametrize("grouped", [False, True], ids=["all-pairs", "within-groups"])
@pytest.mark.parametrize("n", [500, 3000])
def test_thread_counts_and_methods_give_the_same_bits(n, grouped):
    p = np.random.default_rng(n).uniform(0.0, np.sqrt(n), (n, 2))
    v = np.random.default_rng(n + 1).normal(size=p.shape)
    labels = _native.group_labels(p, 0.6) if grouped else None
    edges = np.linspace(0.0, 8.0, 41)
    results = [_native.pair_sums(p, v, edges, labels, threads, method)
               for threads in (1, 2, 7) for method in ("pairs", "tree")]
    for counts, sums in results[1:]:
        np.testing.assert_array_equal(counts, results[0][0])
        assert sums.tobytes() == results[0][1].tobytes()
    xis = {np.float64(_native.correlation_length(p, v, threads)).tobytes() for threads in (1, 2, 7)}
    assert len(xis) == 1
    assert np.float64(correlation_length(p, v, threads=7)).tobytes() == \
        np.float64(correlation_length(p, v, threads=1)).tobytes()


def wave(p):
    return np.stack([np.cos(p[:, 0] / 1.5), np.sin(p[:, 1] / 2.0)], 1)


def alternating(p):
    return np.stack([np.where(np.arange(len(p)) % 2 == 0, 1.0, -1.0), np.zeros(len(p))], 1)


@pytest.mark.parametrize(("n", "field"), [
    (2, wave), (3, wave), (300, wave), (2048, wave), (2049, wave), (2500, wave),
    (400, lambda p: np.tile([0.1, 0.7], (len(p), 1))),  # no velocity fluctuations
    (400, alternating),
])
def test_native_correlation_length_is_the_analysis_one(n, field):
    p = np.random.default_rng(n).uniform(0.0, np.sqrt(n), (n, 2))
    v = field(p)
    c = correlation(p, v)
    assert np.isfinite(float(c.xi)) or n < 3 or field is not wave
    xi, status = _native.correlation_length_status(p, v)
    assert xi == pytest.approx(float(c.xi), rel=1e-12, nan_ok=True)
    assert status == c.xi_status.item()
    assert _native.correlation_length(p, v) == pytest.approx(xi, nan_ok=True)


@pytest.mark.parametrize("points", [np.zeros((1, 2)), np.zeros((6, 2))], ids=["lone", "one-point"])
def test_native_correlation_length_is_nan_where_undefined(points):
    assert np.isnan(_native.correlation_length(points, np.ones_like(points)))


@pytest.mark.parametrize(("call", "error", "message"), [
    (lambda: _native.nearest_distances(np.zeros((3, 3))), ValueError, r"shape \(N, 2\), got \(3, 3\)"),
    (lambda: _native.nearest_distances([[0.0, np.nan], [1.0, 1.0]]), ValueError, "finite"),
    (lambda: _native.nearest_distances("birds"), TypeError, "array of numbers"),
    (lambda: _native.group_labels(np.zeros((3, 2)), -1.0), ValueError, "threshold"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.zeros((2, 2)), [0.0, 1.0]), ValueError, "dv"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.zeros((3, 2)), [1.0, 0.5]), ValueError,
     "increasing"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 1.0], [0, 1]), ValueError,
     "one label per bird"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 1.0], None, 0), ValueError,
     "threads"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.full((3, 2), np.inf), [0.0, 1.0]), ValueError,
     "dv must be finite"),
    (lambda: _native.pair_sums(np.zeros((3, 2)), np.zeros((3, 2)), [0.0, 1.0], None, 1, "fft"),
     ValueError, "method"),
    (lambda: _native.observe(np.zeros((3, 2)), np.zeros((3, 2)), np.zeros(4)), ValueError, "status"),
    (lambda: correlation(np.zeros((3, 2)), np.ones((3, 2)), threads=0), ValueError, "threads"),
])
def test_bad_input_is_refused_in_one_line(call, error, message):
    with pytest.raises(error, match=message) as raised:
        call()
    assert "\n" not in str(raised.value)


def test_strided_columns_are_read_in_place():
    # The engine's state is column-major: positions are two columns of an (N, 5) array.
    states = np.asfortranarray(np.random.default_rng(2).uniform(0, 10, (200, 5)))
    p = states[:, 0:2]
    np.testing.assert_array_equal(_native.nearest_distances(p), brute_nearest(np.ascontiguousarray(p)))
    assert groups(p) == groups(np.ascontiguousarray(p))


CAPPED_CASES = {
    # Listing the close pairs of this flock takes gigabytes; the groups need O(N).
    "thirty-thousand-at-one-point": (
        """
        from murmurex_lab import groups
        from murmurex_lab.core.observables import observe_arrays
        p = np.zeros((30000, 2))
        cap()
        values = observe_arrays(p, np.ones_like(p), np.zeros(30000))
        print(groups(p), values["group_count"], values["largest_group_fraction"], flush=True)
        """,
        lambda: "(1, 1.0) 1.0 1.0"),
    # Every pair of 8 000 birds, 3.2e7 of them, summed in O(N): listing them would take 0.5 GB.
    "all-pairs-of-eight-thousand": (
        """
        from murmurex_lab import correlation
        p = np.random.default_rng(0).uniform(0.0, 90.0, (8000, 2))
        v = np.cos(p / 7.0)
        cap()
        c = correlation(p, v, method="pairs", threads=1)
        print(int(c.pairs.sum()), flush=True)
        """,
        lambda: str(8000 * 7999 // 2)),
}


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and sets RLIMIT_AS")
@pytest.mark.skipif(
    bool(os.environ.get("MURMUREX_SANITIZED")),
    reason="the sanitizers map terabytes of shadow memory: a cap on the address space stops them first",
)
@pytest.mark.parametrize("case", CAPPED_CASES)
def test_large_flocks_are_measured_in_bounded_memory(case):
    body, expected = CAPPED_CASES[case]
    script = textwrap.dedent(
        """
        import resource, signal
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        import numpy as np

        def cap():
            with open("/proc/self/status") as status:
                mapped = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (mapped + 64 * 2**20, resource.RLIM_INFINITY))
        """
    ) + textwrap.dedent(body)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == expected()
