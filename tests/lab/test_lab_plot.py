"""Pictures at any scale: nothing clipped, no tick labels on top of each other, honest labels."""

import itertools

import numpy as np
import pytest
import xarray as xr
from matplotlib.quiver import Quiver
from matplotlib.text import Text
from PIL import Image

from murmurex_lab import plot
from murmurex_lab.core.fields import FRAME_VARIABLES
from murmurex_lab.core.observables import OBSERVABLES
from murmurex_lab.recording.tables import observables_over_time
from murmurex_lab.core.parameters import defaults


def synthetic_run(n_birds=50, records=20, last_step=1000, centre=(0.0, 0.0), spread=10.0,
                  drift=(0.0, 0.0), attrs=None, seed=0):
    """A recorded run without the engine: a drifting cloud of birds, some of them leaders."""
    rng = np.random.default_rng(seed)
    times = np.unique(np.linspace(0, last_step, records).round().astype(np.int64))
    progress = (times / max(last_step, 1))[:, None, None]
    positions = (np.asarray(centre) + progress * np.asarray(drift)
                 + spread * rng.standard_normal((len(times), n_birds, 2)))
    velocities = rng.standard_normal((len(times), n_birds, 2))
    values = {
        "x": positions[..., 0], "y": positions[..., 1],
        "vx": velocities[..., 0], "vy": velocities[..., 1],
        "status": (rng.uniform(size=(len(times), n_birds)) < 0.1).astype(np.int8),
        "leadership_countdown": np.zeros((len(times), n_birds)),
        "refractory_countdown": np.zeros((len(times), n_birds)),
    }
    data = {name: (("time", "bird"), values[name]) for name in FRAME_VARIABLES}
    full_attrs = {**defaults(), "kN_BIRDS": n_birds, "seed": 3, "steps": last_step}
    full_attrs.update(attrs or {})
    return xr.Dataset(data, coords={"time": times, "bird": np.arange(n_birds)}, attrs=full_attrs)


MANY_CHANGES = {"kM": 12, "kPROBABILITY": 0.00123456789, "kREP": 12.5, "kALI": 0.333333333,
                "kATT": 1e-5, "kPT": 123456.789, "kPD": 98765.4321, "kRT": 0.000123,
                "kEPSILON": 1e-9, "kBOX_SIZE": 12345.0, "kDELAY": 0.3, "kBUFFER_CYCLES": 2}

EXTREMES = {
    "tiny": dict(centre=(1e-8, -3e-8), spread=1e-9, drift=(2e-9, 0.0)),
    "huge": dict(centre=(3e12, -7e12), spread=1e4, drift=(1e9, -2e9)),
    "long-negative": dict(records=500, last_step=100_000, centre=(-1e5, -1e5), spread=50.0,
                          drift=(-2e5, 1e5)),
    "many-birds": dict(n_birds=20_000, records=4, spread=300.0),
    "many-changes": dict(attrs=MANY_CHANGES),
    "one-record": dict(records=1, last_step=0),
}


def drawn_texts(figure):
    """Every visible, non-empty text the canvas draws, tick labels only for ticks in view."""
    figure.canvas.draw()
    all_tick_labels, drawn_tick_labels = set(), []
    axes_list = [ax for ax in figure.findobj(lambda a: hasattr(a, "xaxis") and hasattr(a, "yaxis"))]
    for ax in axes_list:
        for axis in (ax.xaxis, ax.yaxis):
            for tick in axis.get_major_ticks() + axis.get_minor_ticks():
                all_tick_labels.update({id(tick.label1), id(tick.label2)})
            shown = []
            if ax.get_visible() and axis.get_visible():
                for tick in axis._update_ticks():
                    shown += [t for t in (tick.label1, tick.label2) if t.get_visible() and t.get_text()]
            drawn_tick_labels.append(shown)
    texts = [t for t in figure.findobj(Text)
             if t.get_visible() and t.get_text().strip() and id(t) not in all_tick_labels
             and (t.axes is None or t.axes.get_visible())]
    return texts, drawn_tick_labels


def assert_nothing_clipped(figure):
    texts, tick_groups = drawn_texts(figure)
    renderer = figure.canvas.get_renderer()
    box = figure.bbox
    for text in texts + [t for group in tick_groups for t in group]:
        extent = text.get_window_extent(renderer)
        inside = (extent.x0 >= box.x0 - 0.5 and extent.y0 >= box.y0 - 0.5
                  and extent.x1 <= box.x1 + 0.5 and extent.y1 <= box.y1 + 0.5)
        assert inside, f"{text.get_text()!r} at {extent} leaves the figure {box}"
    labels = [label for ax in figure.axes for label in (ax.xaxis.label, ax.yaxis.label)
              if label.get_visible() and label.get_text() and ax.get_visible()]
    labels += [t for t in figure.texts if t.get_text()]  # the suptitle is one of them
    for a, b in itertools.combinations(labels, 2):
        assert not a.get_window_extent(renderer).overlaps(b.get_window_extent(renderer)), (
            f"axis labels {a.get_text()!r} and {b.get_text()!r} overlap")
    for group in tick_groups:
        for a, b in itertools.combinations(group, 2):
            ea, eb = a.get_window_extent(renderer), b.get_window_extent(renderer)
            assert not ea.overlaps(eb), f"tick labels {a.get_text()!r} and {b.get_text()!r} overlap"


@pytest.mark.parametrize("case", list(EXTREMES))
def test_summary_figure_clips_nothing_at_any_scale(case):
    figure = plot.summary_figure(synthetic_run(**EXTREMES[case]))
    assert_nothing_clipped(figure)


@pytest.mark.parametrize("case", list(EXTREMES))
def test_animation_frame_clips_nothing_at_any_scale(case):
    ds = synthetic_run(**EXTREMES[case])
    centres, halves = plot._views(ds, 10, "follow")
    last = ds.isel(time=-1)
    positions = np.stack([last["x"].values, last["y"].values], axis=-1)
    velocities = np.stack([last["vx"].values, last["vy"].values], axis=-1)
    frame = plot.AnimationFrame(ds.attrs, ds.sizes["bird"], plot.draws_as_points(positions, halves[-1] * 0.07))
    frame.draw(int(last["time"]), positions, velocities, last["status"].values, centres[-1], float(halves[-1]))
    assert_nothing_clipped(frame.figure)


def test_summary_names_changed_parameters_units_and_model_time():
    ds = synthetic_run(attrs={"kPROBABILITY": 0.001, "kM": 10, "kTIMESTEP": 0.05})
    figure = plot.summary_figure(ds)
    figure.canvas.draw()
    texts = {t.get_text() for t in figure.findobj(Text)}
    assert any("Parameters(kN_BIRDS=50, kM=10, kTIMESTEP=0.05, kPROBABILITY=0.001)" in t for t in texts)
    assert {"x [L]", "y [L]", "step", "model time [T]"} <= texts
    snapshot = figure.axes[0]
    # The secondary axis maps steps to step × kTIMESTEP.
    [top] = [child for child in figure.axes[1].child_axes]
    assert top.get_xlim() == pytest.approx(np.array(figure.axes[1].get_xlim()) * 0.05)
    assert snapshot.get_title().startswith("step 1000 (model time 50 T)")
    default = plot.summary_figure(synthetic_run(n_birds=200))
    assert any("Parameters(): all defaults" in t.get_text() for t in default.findobj(Text))


def test_centre_of_mass_track_stays_in_view_and_legends_stay_off_the_data():
    ds = synthetic_run(records=50, spread=5.0, drift=(400.0, -300.0))
    figure = plot.summary_figure(ds)
    figure.canvas.draw()
    renderer = figure.canvas.get_renderer()
    snapshot = figure.axes[0]
    track = snapshot.lines[0].get_xydata()
    (x0, x1), (y0, y1) = snapshot.get_xlim(), snapshot.get_ylim()
    assert (track[:, 0] >= x0).all() and (track[:, 0] <= x1).all()
    assert (track[:, 1] >= y0).all() and (track[:, 1] <= y1).all()
    for ax in figure.axes:
        legend = ax.get_legend()
        if legend is not None:
            assert not legend.get_window_extent(renderer).overlaps(ax.get_window_extent(renderer))


@pytest.mark.parametrize(("n_birds", "spread", "arrows"), [(40, 30.0, True), (5000, 30.0, False),
                                                          (400, 0.2, False)],
                         ids=["sparse", "many", "dense"])
def test_dense_flocks_are_drawn_as_points(n_birds, spread, arrows):
    ds = synthetic_run(n_birds=n_birds, records=2, spread=spread)
    snapshot = plot.summary_figure(ds).axes[0]
    has_arrows = any(isinstance(c, Quiver) for c in snapshot.get_children())
    assert has_arrows == arrows


def test_fixed_view_holds_every_frame_and_follow_view_moves():
    ds = synthetic_run(records=30, spread=5.0, drift=(1000.0, 0.0))
    centres, halves = plot._views(ds, 30, "fixed")
    assert (centres == centres[0]).all() and (halves == halves[0]).all()
    x = ds["x"].values
    assert np.percentile(x, 99) <= centres[0, 0] + halves[0]
    follow_centres, follow_halves = plot._views(ds, 30, "follow")
    assert follow_centres[-1, 0] - follow_centres[0, 0] > 500
    assert follow_halves.max() < halves[0] / 2


@pytest.mark.parametrize("view", plot.VIEWS)
def test_animation_has_axes_scale_bar_and_legend(tmp_path, view):
    ds = synthetic_run(records=6)
    assert plot.save_animation(ds, tmp_path / "a.gif", view=view) == 6
    with Image.open(tmp_path / "a.gif") as gif:
        assert gif.n_frames == 6
    centres, halves = plot._views(ds, 6, view)
    # A fixed window keeps its axes in L; one that follows the flock is read by its scale bar.
    frame = plot.AnimationFrame(ds.attrs, 50, points=False, ticks=view == "fixed", blit=True)
    last = ds.isel(time=-1)
    frame.draw(1000, np.stack([last.x.values, last.y.values], -1),
               np.stack([last.vx.values, last.vy.values], -1), last.status.values, centres[-1],
               float(halves[-1]))
    texts = {t.get_text() for t in frame.figure.findobj(Text)}
    assert ({"x [L]", "y [L]"} <= texts) == (view == "fixed")
    assert (len(frame.ax.get_xticks()) > 0) == (view == "fixed")
    assert f"{plot.nice_length(2 * halves[-1]):g} L" in texts
    assert any(t.startswith("leaders (") for t in texts)


def test_animation_refuses_an_unknown_view(tmp_path):
    with pytest.raises(ValueError, match="follow, fixed"):
        plot.save_animation(synthetic_run(records=2), tmp_path / "a.gif", view="orbit")


@pytest.mark.parametrize(("span", "length"), [(1000.0, 200.0), (7.3, 1.0), (3e-9, 5e-10), (1e13, 2e12)])
def test_scale_bar_length_is_round(span, length):
    assert plot.nice_length(span) == pytest.approx(length)


def synthetic_sweep(grid):
    dims = (*grid, "seed")
    shape = (*(len(v) for v in grid.values()), 3)
    rng = np.random.default_rng(0)
    data = {f"{name}_{kind}": (dims, rng.uniform(size=shape))
            for name in (*OBSERVABLES, "correlation_length", "xi_over_gyration_radius")
            for kind in ("mean", "final")}
    data["leader_turns"] = (dims, rng.integers(0, 9, size=shape))
    data["status"] = (dims, np.full(shape, "ok"))
    coords = {**{name: np.asarray(values) for name, values in grid.items()}, "seed": [0, 1, 2]}
    attrs = {**{k: v for k, v in {**defaults(), "kN_BIRDS": 300}.items() if k not in grid},
             "steps": 2000, "burn_in": 500, "record_every": 10}
    return xr.Dataset(data, coords=coords, attrs=attrs)


@pytest.mark.parametrize(
    ("grid", "log"),
    [
        ({"kPROBABILITY": [0.0002, 0.001, 0.005], "kM": [4, 7, 10]}, True),
        ({"kM": [4, 7, 10], "kPROBABILITY": [0.0002, 0.001, 0.005]}, False),
        ({"kPROBABILITY": [0.001, 0.002, 0.004, 0.008, 0.016, 0.032, 0.064, 0.128]}, True),
        ({"kREP": [0.5, 1.0]}, False),
        ({"kM": [3, 4, 5], "kPROBABILITY": [0.001, 0.01], "kREP": [1.0, 2.0, 3.0]}, False),
    ],
)
def test_sweep_figure_shows_every_observable_labelled_by_meaning(grid, log):
    figure = plot.sweep_figure(synthetic_sweep(grid))
    shown = [ax for ax in figure.axes if ax.get_visible()]
    assert len(shown) == len(OBSERVABLES) + 3
    ylabels = [ax.get_ylabel() for ax in shown]
    assert "time mean of correlation\nlength ξ [L]" in ylabels
    assert "final ξ / radius of\ngyration, largest group" in ylabels
    assert "time mean of radius of\ngyration [L]" in ylabels
    assert "time mean of number of\ngroups" in ylabels
    first = next(iter(grid))
    for ax in shown:
        assert ax.get_xscale() == ("log" if log else "linear")
        assert ax.get_xlabel().endswith(f"({first})") or f"({first}) [" in ax.get_xlabel()
    assert_nothing_clipped(figure)
    title = figure.get_suptitle()
    assert title.split("\n")[1] == "Parameters(kN_BIRDS=300)"


@pytest.mark.parametrize("view", [None, "fixed"])
def test_commands_pass_the_animation_view(tmp_path, monkeypatch, view):
    from murmurex_lab import cli

    seen = []
    monkeypatch.setattr(plot, "save_animation", lambda ds, path, **kw: seen.append(kw["view"]) or 1)
    option = [] if view is None else ["--view", view]
    out = tmp_path / "run"
    assert cli.main(["run", "--birds", "10", "--set", "kM=3", "--steps", "4", "--no-progress",
                     "--gif", *option, "--out", str(out)]) == 0
    assert cli.main(["plot", str(out), "--gif", *option]) == 0
    assert seen == [view or "follow"] * 2


@pytest.mark.parametrize("case", ["huge", "long-negative", "tiny"])
def test_following_view_keeps_the_flock_in_the_window(case):
    ds = synthetic_run(**EXTREMES[case])
    centres, halves = plot._views(ds, 50, "follow")
    frames = plot._frame_indices(ds.sizes["time"], 50)
    for i, t in enumerate(frames):
        record = ds.isel(time=int(t))
        for axis, name in enumerate(("x", "y")):
            inside = np.abs(record[name].values - centres[i, axis]) <= halves[i]
            assert inside.mean() >= 0.9, (i, name)


def test_summary_draws_the_sampled_correlation_length():
    # 250 birds: ξ is recorded every 3rd record; the panel joins the sampled points only.
    ds = synthetic_run(n_birds=250, records=10, spread=30.0, attrs={"record_every": 1})
    # A smooth velocity field: independent velocities have no correlation length to draw.
    ds = ds.assign_coords(time=np.arange(10))
    ds = ds.assign(vx=np.cos(ds["y"] / 15.0), vy=np.sin(ds["x"] / 15.0))
    xi = observables_over_time(ds)["correlation_length"]
    assert np.isnan(xi[1]) and np.isfinite(xi).sum() >= 3
    figure = plot.summary_figure(ds)
    panel = next(ax for ax in figure.axes if ax.get_ylabel().startswith("correlation"))
    x, y = panel.lines[0].get_data()
    np.testing.assert_array_equal(x, ds["time"].values[np.isfinite(xi)])
    np.testing.assert_array_equal(y, xi[np.isfinite(xi)])
    assert_nothing_clipped(figure)


@pytest.mark.parametrize("view", plot.VIEWS)
@pytest.mark.parametrize("n_birds", [50, plot.MAX_ARROW_BIRDS + 1], ids=["arrows", "points"])
def test_animation_frames_equal_plain_matplotlib_and_show_progress(tmp_path, capsys, view, n_birds):
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    # Moving so that tick labels change from frame to frame, in 12 frames so that leader counts
    # repeat and a kept legend is copied back.
    ds = synthetic_run(n_birds=n_birds, records=12, spread=200.0, drift=(300.0, -100.0), seed=1)
    assert plot.save_animation(ds, tmp_path / "a.gif", view=view, progress=True) == 12
    assert "12/12" in capsys.readouterr().err  # the progress bar
    with Image.open(tmp_path / "a.gif") as gif:
        frames = [np.array(gif.convert("RGB")) for k in range(gif.n_frames) if gif.seek(k) is None]
    counts = (ds["status"].values > 0.5).sum(axis=1)
    assert len(set(counts)) < len(counts)
    # The reference: every frame drawn whole by Matplotlib's own Agg canvas, no glyph cache and
    # no copied background or legend.
    centres, halves = plot._views(ds, 12, view)
    reference = None
    for i, (step, positions, velocities, status) in enumerate(plot._animation_frames(ds, 12)):
        if reference is None:
            points = plot.draws_as_points(positions, 2 * float(halves.min()) * plot.ARROW_FRACTION)
            assert points == (n_birds > plot.MAX_ARROW_BIRDS)
            reference = plot.AnimationFrame(ds.attrs, len(status), points, ticks=view == "fixed")
            canvas = FigureCanvasAgg(reference.figure)
        reference.draw(step, positions, velocities, status, centres[i], float(halves[i]))
        canvas.draw()
        rgb = Image.frombuffer("RGBA", canvas.get_width_height(), canvas.buffer_rgba()).convert("RGB")
        expected = rgb.quantize(palette=plot._gif_palette(), dither=Image.Dither.NONE).convert("RGB")
        np.testing.assert_array_equal(frames[i], np.array(expected), err_msg=f"frame {i}")
