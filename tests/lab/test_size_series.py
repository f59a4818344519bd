"""The flock-size series: its runs, the means over cohesive frames, and the fit of ξ against L."""

from __future__ import annotations

import math

import numpy as np
import pytest

import murmurex
from murmurex_lab import size_series
from murmurex_lab.analysis import correlation
from murmurex_lab.core.observables import observe, radius_of_gyration
from murmurex_lab.core.parameters import make_parameters
from murmurex_lab.ensembles.size_series import LENGTHS, cohesive_means, fit_size_series

stats = pytest.importorskip("scipy.stats")

TINY = dict(seeds=[0, 1], steps=250, burn_in=100, record_every=50,
            params={"kPROBABILITY": 0.0})


@pytest.fixture(scope="module")
def tiny():
    return size_series([20, 45], density=0.004, **TINY)


def test_each_run_is_the_flock_of_its_size_started_at_the_density(tiny):
    """Recomputed run by run from the engine and the public measures, brute force where it can."""
    for i in range(tiny.sizes["run"]):
        n, seed = int(tiny["kN_BIRDS"][i]), int(tiny["seed"][i])
        box = float(np.float32(math.sqrt(n / 0.004)))
        assert float(tiny["box_size"][i]) == box
        sim = murmurex.Simulation2d(make_parameters({"kN_BIRDS": n, "kBOX_SIZE": box,
                                                     "kPROBABILITY": 0.0}), murmurex.MT19937(seed))
        sim.advance(100)
        rows = []
        for _ in range(3):
            sim.advance(50)
            p, v = sim.positions, sim.velocities
            if observe(sim)["largest_group_fraction"] < 0.95:
                continue
            pairs = np.hypot(*(p[:, None, :] - p[None, :, :]).transpose(2, 0, 1))
            rows.append((float(correlation(p, v)["xi"]), radius_of_gyration(p), pairs.max()))
        rows = np.array(rows)
        assert int(tiny["frames"][i]) == 3 and int(tiny["cohesive_frames"][i]) == len(rows)
        for column, name in enumerate(("correlation_length", "gyration_radius", "diameter")):
            assert float(tiny[name][i]) == pytest.approx(rows[:, column].mean(), rel=1e-12), name
        assert float(tiny["xi_over_diameter"][i]) == pytest.approx(
            np.mean(rows[:, 0] / rows[:, 2]), rel=1e-12)
    assert tiny.attrs["density"] == 0.004 and tiny.attrs["cohesion"] == 0.95
    assert list(tiny["length"].values) == list(LENGTHS)


@pytest.mark.parametrize(("exponent", "prefactor"), [(1.0, 1.2), (0.5, 3.0), (1.3, 0.4)])
def test_the_fit_finds_a_planted_power_law_and_its_error(exponent, prefactor):
    rng = np.random.default_rng(7)
    sizes = np.repeat([100, 200, 400, 800], 3)
    length = 10.0 * np.sqrt(sizes) * rng.uniform(0.9, 1.1, len(sizes))
    noise = rng.normal(scale=0.05, size=len(sizes))
    xi = prefactor * length ** exponent * np.exp(noise)
    ratio = xi / length
    fit = fit_size_series(xi, length, sizes, ratio)
    reference = stats.linregress(np.log(length), np.log(xi))
    assert fit["slope"] == pytest.approx(reference.slope, rel=1e-10)
    assert fit["slope_error"] == pytest.approx(reference.stderr, rel=1e-10)
    assert fit["prefactor"] == pytest.approx(math.exp(reference.intercept), rel=1e-10)
    assert abs(fit["slope"] - exponent) < 4 * fit["slope_error"]
    assert fit["ratio"] == pytest.approx(ratio.mean())
    assert fit["ratio_error"] == pytest.approx(ratio.std(ddof=1) / math.sqrt(len(ratio)))
    assert fit["runs"] == len(sizes)


@pytest.mark.parametrize(("xi", "length", "sizes", "slope", "error", "runs"), [
    # One size only: no slope, a ratio still.
    ([2.0, 2.2, 2.1], [1.0, 1.1, 1.0], [50, 50, 50], False, False, 3),
    # Two runs: a slope, but no error.
    ([2.0, 4.0], [1.0, 2.0], [50, 100], True, False, 2),
    # NaN and non-positive runs are left out of everything.
    ([2.0, np.nan, 4.0, 0.0, 8.0], [1.0, 1.5, 2.0, 3.0, 4.0], [50, 70, 100, 150, 200],
     True, True, 3),
    ([np.nan, np.nan], [1.0, 2.0], [50, 100], False, False, 0),
])
def test_a_fit_is_nan_where_its_runs_cannot_give_it(xi, length, sizes, slope, error, runs):
    xi, length = np.array(xi), np.array(length)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = xi / length
    fit = fit_size_series(xi, length, np.array(sizes), ratio)
    assert math.isfinite(fit["slope"]) == slope
    assert math.isfinite(fit["slope_error"]) == error
    assert fit["runs"] == runs
    assert math.isfinite(fit["ratio"]) == (runs > 0)
    if slope and not error and runs == 2:
        assert fit["slope"] == pytest.approx(1.0)  # 2 → 4 as 1 → 2


@pytest.mark.parametrize(("cohesion", "kept"), [(0.95, [0, 2]), (0.5, [0, 1, 2]), (1.0, [0])])
def test_only_cohesive_frames_with_a_measure_count(cohesion, kept):
    frames = np.array([
        [1.0, 10.0, 8.0, 30.0],
        [0.6, 50.0, 9.0, 31.0],      # split: its size is not the flock's
        [0.97, 12.0, 8.5, 29.0],
        [1.0, np.nan, 8.0, 30.0],    # no zero of C(r)
        [np.nan, np.nan, np.nan, np.nan],  # not measurable
    ])
    means = cohesive_means(frames, cohesion)
    good = frames[kept]
    assert means["cohesive_frames"] == len(kept)
    assert means["correlation_length"] == pytest.approx(good[:, 1].mean())
    assert means["diameter"] == pytest.approx(good[:, 3].mean())
    assert means["xi_over_gyration_radius"] == pytest.approx(np.mean(good[:, 1] / good[:, 2]))
    none = cohesive_means(frames[3:], cohesion)
    assert none["cohesive_frames"] == 0 and math.isnan(none["xi_over_diameter"])


@pytest.mark.parametrize(("change", "error", "message"), [
    ({"sizes": []}, ValueError, "sizes is empty"),
    ({"sizes": [1, 20]}, ValueError, "sizes must be at least 2, got 1"),
    ({"sizes": [20, 20]}, ValueError, "sizes repeat"),
    ({"sizes": "20,40"}, TypeError, "sizes must be a list"),
    ({"sizes": [20, 40.5]}, TypeError, "sizes must be an integer"),
    ({"density": 0}, ValueError, "density must be a positive finite number"),
    ({"density": "high"}, TypeError, "density must be a number"),
    ({"seeds": []}, ValueError, "no seeds given"),
    ({"seeds": [-1]}, ValueError, "seed must be between"),
    ({"steps": 100}, ValueError, "at least burn_in \\+ record_every"),
    ({"cohesion": 0.0}, ValueError, "cohesion must lie in \\(0, 1\\]"),
    ({"cohesion": 1.5}, ValueError, "cohesion must lie in \\(0, 1\\]"),
    ({"cohesion": None}, TypeError, "cohesion must be a number"),
    ({"params": {"kBOX_SIZE": 10.0}}, ValueError, "params may not set kBOX_SIZE"),
    ({"params": {"kN_BIRDS": 10}}, ValueError, "params may not set kN_BIRDS"),
    ({"params": {"kM": 30}}, ValueError, "kM"),
    ({"params": [1]}, TypeError, "params must be a mapping"),
    ({"threads": 0}, ValueError, "threads must be at least 1"),
])
def test_bad_series_are_refused_in_one_line_before_any_run(change, error, message):
    arguments = {"sizes": [20, 40], "density": 0.004, **TINY, **change}
    with pytest.raises(error, match=message) as raised:
        size_series(**arguments)
    assert "\n" not in str(raised.value)


def test_the_figure_shows_each_size_with_its_fit(tiny):
    from murmurex_lab.plot import size_series_figure

    figure = size_series_figure(tiny)
    axes = figure.axes
    assert len(axes) == len(LENGTHS)
    for ax, length in zip(axes, LENGTHS):
        fit = tiny.sel(length=length)
        labels = [line.get_label() for line in ax.get_lines()]
        assert f"({float(fit['slope']):.2f} ± {float(fit['slope_error']):.2f})" in " ".join(labels)
        points = np.concatenate([line.get_xdata() for line in ax.get_lines()
                                 if line.get_label().startswith("N = ")])
        np.testing.assert_array_equal(np.sort(points), np.sort(tiny[length].values))
    with pytest.raises(ValueError, match="series lacks slope"):
        size_series_figure(tiny.drop_vars("slope"))
