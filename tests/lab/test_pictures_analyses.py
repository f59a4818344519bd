"""The analyses drawn: C(r) and ξ in the summary, the groups of a split flock zoomed with their
leaders, the group history, and the talk style."""

import math
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from matplotlib.collections import PathCollection

import murmurex_lab
from murmurex_lab import cli, group_history, plot
from murmurex_lab.analysis import correlation

from test_lab_plot import assert_nothing_clipped, drawn_texts, synthetic_run


def split_run(sizes=(40, 15, 6, 3, 2), gap=4e5, seed=1):
    """A flock whose every record is split: groups of ``sizes`` birds on small square lattices
    (spacing 2 L), ``gap`` apart, each with one leader per five birds or part of one."""
    ds = synthetic_run(n_birds=sum(sizes), records=6, seed=seed)
    x, y = np.zeros(sum(sizes)), np.zeros(sum(sizes))
    status = np.zeros_like(ds["status"].values)
    start = 0
    for k, n in enumerate(sizes):
        i = np.arange(n)
        x[start:start + n] = k * gap + 2.0 * (i % 5)
        y[start:start + n] = 2.0 * (i // 5)
        status[:, start:start + n:5] = 1
        start += n
    records = ds.sizes["time"]
    return ds.assign(x=(("time", "bird"), np.tile(x, (records, 1))),
                     y=(("time", "bird"), np.tile(y, (records, 1))),
                     status=(("time", "bird"), status))


def final_frame(ds):
    last = ds.isel(time=-1)
    return (np.stack([last["x"].values, last["y"].values], axis=-1),
            np.stack([last["vx"].values, last["vy"].values], axis=-1), last["status"].values)


def correlation_axes(figure):
    return next(ax for ax in figure.axes if ax.get_xlabel() == "distance r [L]")


def zoom_axes(figure):
    return [ax for ax in figure.axes if ax.get_title().startswith("group ")]


def with_final_frame(ds, positions, velocities):
    """``ds`` with every record's birds at ``positions`` moving at ``velocities``."""
    records = ds.sizes["time"]
    return ds.assign({name: (("time", "bird"), np.tile(column, (records, 1))) for name, column in
                      (("x", positions[:, 0]), ("y", positions[:, 1]),
                       ("vx", velocities[:, 0]), ("vy", velocities[:, 1]))})


def wave_run(n_birds=400, side=40.0, wavelength=20.0, seed=2):
    """A uniform scatter whose velocity fluctuations are a plane wave, δv ∝ cos(2πx/λ): C(r)
    falls through zero near 2.4 λ/2π."""
    rng = np.random.default_rng(seed)
    p = rng.uniform(0.0, side, (n_birds, 2))
    v = np.stack([1.0 + np.cos(2 * np.pi * p[:, 0] / wavelength), np.zeros(n_birds)], axis=-1)
    return with_final_frame(synthetic_run(n_birds=n_birds, records=3, seed=seed), p, v)


def outlier_run(seed=3):
    """A 10 × 10 lattice flying together and one bird far off flying the other way: the bins
    that reach it hold ten pairs each and a large, meaningless |C|."""
    rng = np.random.default_rng(seed)
    lattice = np.stack(np.meshgrid(np.arange(10.0), np.arange(10.0)), axis=-1).reshape(-1, 2)
    p = np.vstack([lattice, [[40.0, 4.5]]])
    v = np.vstack([np.stack([1 + 0.1 * rng.standard_normal(100), 0.1 * rng.standard_normal(100)],
                            axis=-1), [[-1.0, 0.0]]])
    return with_final_frame(synthetic_run(n_birds=101, records=3, seed=seed), p, v)


def ring_run(n_birds=120, seed=4):
    """Birds round a circle, a little unevenly: pair distances pile up towards its diameter,
    so every bin out to it holds many pairs."""
    rng = np.random.default_rng(seed)
    angle = 2 * np.pi * (np.arange(n_birds) + 0.3 * rng.uniform(size=n_birds)) / n_birds
    p = 10.0 * np.stack([np.cos(angle), np.sin(angle)], axis=-1)
    return with_final_frame(synthetic_run(n_birds=n_birds, records=3, seed=seed), p,
                            rng.standard_normal((n_birds, 2)))


def rigid_run():
    """A flock flying as one: no velocity fluctuations, so C(r) and ξ are undefined."""
    ds = synthetic_run(n_birds=60, records=3, spread=10.0)
    p, _, _ = final_frame(ds)
    return with_final_frame(ds, p, np.tile([1.0, 0.5], (60, 1)))


def curve(ax):
    [line] = [line for line in ax.lines if line.get_gid() == "C"]
    return line


def note(ax):
    return [t.get_text() for t in ax.texts if t.get_gid() == "bins-left-out"]


# sparse: bins are left out; by_share: some of them hold MIN_BIN_PAIRS pairs or more.
@pytest.mark.parametrize(("ds", "sparse", "by_share"), [
    (outlier_run(), True, False),
    # The far bins of 600 birds hold dozens of pairs, of the few birds at the cloud's edges.
    (synthetic_run(n_birds=600, records=2, spread=20.0), True, True),
    (wave_run(), True, False),
    (ring_run(), False, False),
    (synthetic_run(n_birds=8, records=2, spread=2.0), True, False),
], ids=["far outlier", "big cloud", "wave", "ring", "eight birds"])
def test_summary_draws_c_of_r_only_over_bins_with_pairs_enough(ds, sparse, by_share):
    ax = correlation_axes(plot.summary_figure(ds))
    positions, velocities, _ = final_frame(ds)
    c = correlation(positions, velocities)
    pairs, values, r = c["pairs"].values, c["C"].values, c["r"].values
    fewest = max(plot.MIN_BIN_PAIRS, plot.MIN_BIN_PAIR_FRACTION * pairs.max())
    enough = (pairs >= fewest) & np.isfinite(values)
    left_out = np.isfinite(values) & ~enough
    assert left_out.any() == sparse
    assert (left_out & (pairs >= plot.MIN_BIN_PAIRS)).any() == by_share
    left_out = int(left_out.sum())
    x, y = curve(ax).get_data()
    np.testing.assert_array_equal(x, r[enough])
    np.testing.assert_array_equal(y, values[enough])
    if not sparse:
        assert note(ax) == []
    elif enough.any():
        [text] = note(ax)
        assert text.startswith(f"{left_out} bin") and f"< {math.ceil(fewest)} pairs" in text
    else:
        assert note(ax) == [f"no bin of {plot.MIN_BIN_PAIRS} pairs or more: C(r) not drawn"]
    assert_nothing_clipped(ax.figure)


# defined: whether the frame has a ξ (None: random velocities, which the definition decides).
@pytest.mark.parametrize(("ds", "defined"), [(wave_run(), True), (split_run(), None),
                                             (rigid_run(), False)],
                         ids=["wave", "split", "rigid"])
def test_summary_marks_xi_only_where_it_is_defined(ds, defined):
    figure = plot.summary_figure(ds)
    ax = correlation_axes(figure)
    marks = [line for line in ax.lines if line.get_gid() == "xi"]
    positions, velocities, _ = final_frame(ds)
    c = correlation(positions, velocities)
    xi = float(c["xi"])
    assert defined is None or np.isfinite(xi) == defined
    if defined:
        # Planted: the wave's first zero, 2.4 λ/2π, within a bin or so.
        assert abs(xi - 2.405 * 20.0 / (2 * np.pi)) < 2.0
    if np.isfinite(xi):
        [mark] = marks
        np.testing.assert_allclose(mark.get_xdata(), [xi, xi])
        assert f"ξ = {xi:.3g} L" in ax.get_title()
        assert ax.get_xlim()[1] > xi
    else:
        assert marks == [] and "ξ = " not in ax.get_title()
        status = c["xi_status"].item() if "xi_status" in c.variables else c.attrs.get("xi_status")
        assert ax.get_title().endswith("ξ undefined" + (f": {status}" if status else ""))
    # The ξ-over-time panel is still there, labelled.
    assert any(a.get_ylabel().startswith("correlation\nlength ξ [L]") for a in figure.axes)
    assert_nothing_clipped(figure)


def final_groups(ds):
    """Each bird's group identity in the final record, and the identities largest first."""
    labels = group_history(ds).labels.values[-1]
    identities, sizes = np.unique(labels[labels >= 0], return_counts=True)
    return labels, identities[np.lexsort((identities, -sizes))]


@pytest.mark.parametrize(("sizes", "zoomed"), [((40, 15, 6, 3, 2), 4), ((30, 12), 2),
                                                ((25, 1), 2), ((60,), 0)])
def test_split_flock_gets_one_zoom_per_large_group_with_its_leaders(sizes, zoomed):
    ds = split_run(sizes)
    figure = plot.summary_figure(ds)
    zooms = zoom_axes(figure)
    assert len(zooms) == zoomed
    positions, _, status = final_frame(ds)
    labels, largest = final_groups(ds)
    span = np.ptp(positions, axis=0).max()
    for g, ax in zip(largest, zooms):
        members = positions[labels == g]
        (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
        assert (members[:, 0] > x0).all() and (members[:, 0] < x1).all()
        assert (members[:, 1] > y0).all() and (members[:, 1] < y1).all()
        # Zoomed to the group, not the whole span: at most a few times the group's extent (or
        # a few spacings for a group of one or two).
        extent = max(np.ptp(members, axis=0).max(), 1.0)
        assert x1 - x0 < min(span / 100, 4 * extent + 30)
        leaders = members[status[labels == g] > 0.5]
        assert ax.get_title() == (f"group {g}: {len(members)} bird{'s' * (len(members) != 1)}, "
                                  f"{len(leaders)} leader{'s' * (len(leaders) != 1)}")
        [marks] = [c for c in ax.collections if isinstance(c, PathCollection)
                   and c.get_gid() == "leaders"]
        np.testing.assert_array_equal(marks.get_offsets(), leaders)
        assert any(type(a).__name__ == "AnchoredSizeBar" for a in ax.artists)  # the scale bar
    if zoomed:
        [legend] = figure.legends
        assert [t.get_text() for t in legend.get_texts()] == ["followers", "leaders"]
    assert_nothing_clipped(figure)


def birds_at(*groups):
    """x of birds in groups of (first x, size) along a line, 2 L apart within a group."""
    return np.concatenate([start + 2.0 * np.arange(size) for start, size in groups])


# Records of birds on a line whose groups' identities are not their ranks by size.
NUMBERED_RUNS = {
    # Groups of 40, 15, 6, 3 and 2 birds throughout.
    "no events": None,
    # Identities 0 (7 birds) and 1 (5); then 0 splits, keeping 4 and giving 3 to identity 2.
    "split": [birds_at((0, 7), (1000, 5)), birds_at((0, 4), (500, 3), (1000, 5))],
    # Identities 0 (5), 1 (4) and 2 (3); then 2 joins 1, which brought more birds: 1 (7), 0 (5).
    "merge": [birds_at((0, 5), (1000, 4), (2000, 3)), birds_at((0, 5), (1000, 4), (1008, 3))],
}


def numbered_run(make_recorded, name):
    if NUMBERED_RUNS[name] is None:
        return split_run()
    x = np.array(NUMBERED_RUNS[name])
    status = np.zeros_like(x)
    status[:, ::3] = 1
    return make_recorded(x, np.zeros_like(x), vx=np.ones_like(x), status=status,
                         time=np.arange(len(x)) * 10)


@pytest.mark.parametrize("given", [False, True], ids=["history found", "history given"])
@pytest.mark.parametrize("name", list(NUMBERED_RUNS))
def test_summary_and_group_history_give_a_group_one_number(make_recorded, name, given):
    ds = numbered_run(make_recorded, name)
    history = group_history(ds)
    summary = plot.summary_figure(ds, history=history if given else None)
    labels = history.labels.values[-1]
    final_sizes = history.sizes.isel(time=-1)
    positions, _, _ = final_frame(ds)
    zoomed = []
    for ax in zoom_axes(summary):
        number, birds = re.match(r"group (\d+): (\d+) birds?,", ax.get_title()).groups()
        g = int(number)
        # The number is the identity of the birds zoomed, and the tables' size is the one named.
        assert int(birds) == int(final_sizes.sel(group=g)) == int((labels == g).sum())
        members = positions[labels == g]
        (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
        assert ((members > [x0, y0]) & (members < [x1, y1])).all()
        zoomed.append(g)
    assert len(zoomed) == min(plot.MAX_ZOOMED_GROUPS, len(np.unique(labels)))
    # Largest first, ties to the lower identity.
    ranks = [(-int(final_sizes.sel(group=g)), g) for g in zoomed]
    assert ranks == sorted(ranks)
    # The boxes on the frame carry the same numbers.
    boxes = [t.get_text() for t in summary.axes[0].texts if t.get_gid() == "group-number"]
    assert sorted(boxes) == sorted(str(g) for g in zoomed)
    # And the group history's picture names the same groups so.
    groups = plot.group_history_figure(history, ds.attrs)
    [ax] = [a for a in groups.axes if a.get_ylabel()]
    bands = {c.get_label() for c in ax.collections if c.get_label().startswith("group ")}
    assert {f"group {g}" for g in zoomed} <= bands
    assert_nothing_clipped(summary)


@pytest.mark.parametrize(("history", "error", "message"), [
    (lambda ds: group_history(split_run((20, 9))), ValueError, "history must be the group history"),
    (lambda ds: group_history(ds.isel(time=slice(0, 2))), ValueError, "up to step 1000"),
    (lambda ds: group_history(ds).labels, TypeError,
     "history must be a GroupHistory, got DataArray"),
], ids=["another run", "part of the run", "not a history"])
def test_summary_refuses_a_history_that_is_not_the_runs(history, error, message):
    ds = split_run()
    with pytest.raises(error, match=message):
        plot.summary_figure(ds, history=history(ds))


def history_run(make_recorded):
    """Six birds on a line: one group, then {0,1,2} and {3,4,5} apart at step 2, back together
    at step 4; bird 4 leads throughout."""
    gaps = {0: 0.0, 1: 0.0, 2: 100.0, 3: 100.0, 4: 0.0, 5: 0.0}
    x = np.array([[b + (gaps[t] if b >= 3 else 0.0) for b in range(6)] for t in range(6)])
    status = np.zeros((6, 6))
    status[:, 4] = 1
    return make_recorded(x, np.zeros_like(x), vx=np.ones_like(x), status=status,
                         time=np.arange(6) * 10, kTIMESTEP=0.5)


def test_group_history_draws_one_band_per_identity_and_marks_every_event(make_recorded):
    history = group_history(history_run(make_recorded))
    assert list(history.events["kind"]) == ["split", "merge"]
    figure = plot.group_history_figure(history, {"kTIMESTEP": 0.5})
    [ax] = [a for a in figure.axes if a.get_ylabel()]
    bands = [c for c in ax.collections if c.get_label().startswith("group ")]
    assert [b.get_label() for b in bands] == ["group 0", "group 1"]
    for kind, steps in (("split", [20]), ("merge", [40])):
        [line] = [line for line in ax.lines if line.get_gid() == f"event-{kind}"]
        np.testing.assert_array_equal(line.get_xdata(), steps)
        assert line.get_label() == f"{kind} (1)"
    assert_nothing_clipped(figure)
    # Model time on the top axis: step × kTIMESTEP.
    [top] = ax.child_axes
    assert top.get_xlabel() == "model time [T]"
    assert top.get_xlim() == pytest.approx(np.array(ax.get_xlim()) * 0.5)


def tick_sizes(figure):
    figure.canvas.draw()
    axes = [a for a in figure.findobj(lambda a: hasattr(a, "xaxis") and hasattr(a, "yaxis"))]
    return {id(ax): [t.label1.get_fontsize() for axis in (ax.xaxis, ax.yaxis)
                     for t in axis.get_major_ticks() if t.label1.get_visible()
                     and t.label1.get_text()] for ax in axes if ax.get_visible()}


@pytest.mark.parametrize("ds", [synthetic_run(), split_run()], ids=["one flock", "split"])
@pytest.mark.parametrize(("style", "smallest", "largest"), [("paper", 8, 8), ("talk", 16, None)])
def test_talk_style_makes_every_tick_label_large(ds, style, smallest, largest):
    figure = plot.summary_figure(ds, style=style)
    sizes = [size for per_axes in tick_sizes(figure).values() for size in per_axes]
    assert sizes and min(sizes) >= smallest
    if largest is not None:
        assert max(sizes) == largest  # paper keeps today's 8-point ticks
    assert_nothing_clipped(figure)


def _summary(ds, style):
    return plot.summary_figure(ds, style=style)


def _group_history(ds, style):
    return plot.group_history_figure(group_history(ds), ds.attrs, style=style)


@pytest.mark.parametrize(("draw", "ds", "style"), [
    (_summary, synthetic_run(), "paper"),
    (_summary, split_run(), "paper"),
    (_summary, split_run(), "talk"),
    (_group_history, synthetic_run(), "paper"),
    (_group_history, split_run(), "talk"),
], ids=["summary", "summary split", "summary split talk", "group history", "group history talk"])
def test_pictures_are_laid_out_when_made_and_label_ticks_in_plain_text(draw, ds, style):
    figure = draw(ds, style)
    made = [ax.get_position(original=True).bounds for ax in figure.axes]
    _, tick_labels = drawn_texts(figure)
    # Drawing (and so saving) moves no axes: nothing measures the figure's texts again.
    assert [ax.get_position(original=True).bounds for ax in figure.axes] == made
    # Mathtext writes an axis's offset (×10ᵏ) only, never the digits of a tick label.
    labels = [label.get_text() for group in tick_labels for label in group]
    assert labels and not [text for text in labels if "$" in text]
    assert_nothing_clipped(figure)


@pytest.mark.parametrize("draw", [
    lambda style: plot.group_history_figure(group_history(split_run()), style=style),
    lambda style: plot.sweep_figure(None, style=style),
])
def test_every_figure_refuses_an_unknown_style(draw):
    with pytest.raises(ValueError, match="style must be one of paper, talk, got 'bogus'"):
        draw("bogus")


def test_command_line_styles_are_the_plot_styles():
    parser = cli.build_parser()
    for command in ("run", "plot", "sweep"):
        sub = parser._subparsers._group_actions[0].choices[command]
        [action] = [a for a in sub._actions if "--style" in a.option_strings]
        assert tuple(action.choices) == tuple(plot.STYLES) and action.default == "paper"


@pytest.mark.parametrize("command", [["run", "--birds", "5", "--steps", "2"], ["plot", "DIR"],
                                     ["sweep", "--out", "DIR"]])
def test_an_unknown_style_is_a_one_line_usage_error(tmp_path, command):
    package_root = str(Path(murmurex_lab.__file__).resolve().parents[1])
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        filter(None, [package_root, os.environ.get("PYTHONPATH")]))}
    argv = [str(tmp_path / "out") if a == "DIR" else a for a in command]
    with open(tmp_path / "stderr", "w+") as err:
        done = subprocess.run(
            [sys.executable, "-c",
             "import signal, sys; signal.signal(signal.SIGINT, signal.SIG_DFL); "
             "from murmurex_lab._entry import main; sys.exit(main())",
             *argv, "--style", "bogus"],
            env=env, stdout=subprocess.DEVNULL, stderr=err, timeout=120, check=False)
        err.seek(0)
        message = err.read(4096)
    assert done.returncode == 2
    assert message.count("\n") == 1 and "--style" in message and "'bogus'" in message
    assert "paper" in message and "talk" in message
    assert not (tmp_path / "out").exists()


def test_run_and_plot_write_the_group_history_beside_the_summary(tmp_path, capsys):
    out = tmp_path / "run"
    assert cli.main(["run", "--birds", "12", "--set", "kM=3", "--steps", "20", "--no-progress",
                     "--style", "talk", "--out", str(out)]) == 0
    printed = capsys.readouterr().out.splitlines()
    # The summary's line stays the last: it is printed once the command has finished.
    assert printed[-2:] == [f"wrote {out / 'groups.png'}", f"wrote {out / 'summary.png'}"]
    from PIL import Image

    with Image.open(out / "groups.png") as picture:
        assert picture.format == "PNG"
        talk_width = picture.size[0]
    (out / "groups.png").unlink()
    assert cli.main(["plot", str(out)]) == 0
    assert f"wrote {out / 'groups.png'}" in capsys.readouterr().out
    with Image.open(out / "groups.png") as picture:
        assert picture.size == (round(plot.GROUPS_SIZE[0] * plot.GROUPS_DPI),
                                round(plot.GROUPS_SIZE[1] * plot.GROUPS_DPI))
        assert talk_width > picture.size[0]
