"""The analyses drawn: C(r) and ξ in the summary, the groups of a split flock zoomed with their
leaders, the group history, and the talk style."""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from matplotlib.collections import PathCollection

import murmurex_lab
from murmurex_lab import cli, group_history, plot
from murmurex_lab.analysis import correlation_length, group_labels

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


def drifting_groups(ds):
    """``ds`` with each group drifting its own way: independent velocities put ξ below the
    first bin, and the far groups' bins are wide."""
    angle = ds["x"] / 1e5
    return ds.assign(vx=np.cos(angle), vy=np.sin(angle))


@pytest.mark.parametrize("ds", [synthetic_run(n_birds=80, spread=20.0),
                                drifting_groups(split_run())], ids=["one flock", "split"])
def test_summary_marks_the_correlation_length_of_the_final_frame(ds):
    figure = plot.summary_figure(ds)
    ax = correlation_axes(figure)
    [mark] = [line for line in ax.lines if line.get_gid() == "xi"]
    positions, velocities, _ = final_frame(ds)
    xi = correlation_length(positions, velocities)
    assert np.isfinite(xi)
    np.testing.assert_allclose(mark.get_xdata(), [xi, xi])
    assert f"ξ = {xi:.3g} L" in ax.get_title()
    # The ξ-over-time panel is still there, labelled.
    assert any(a.get_ylabel().startswith("correlation\nlength ξ [L]") for a in figure.axes)
    assert_nothing_clipped(figure)


@pytest.mark.parametrize(("sizes", "zoomed"), [((40, 15, 6, 3, 2), 4), ((30, 12), 2),
                                                ((25, 1), 2), ((60,), 0)])
def test_split_flock_gets_one_zoom_per_large_group_with_its_leaders(sizes, zoomed):
    ds = split_run(sizes)
    figure = plot.summary_figure(ds)
    zooms = zoom_axes(figure)
    assert len(zooms) == zoomed
    positions, _, status = final_frame(ds)
    labels = group_labels(positions)
    span = np.ptp(positions, axis=0).max()
    for g, ax in enumerate(zooms):
        members = positions[labels == g]
        (x0, x1), (y0, y1) = ax.get_xlim(), ax.get_ylim()
        assert (members[:, 0] > x0).all() and (members[:, 0] < x1).all()
        assert (members[:, 1] > y0).all() and (members[:, 1] < y1).all()
        # Zoomed to the group, not the whole span: at most a few times the group's extent (or
        # a few spacings for a group of one or two).
        extent = max(np.ptp(members, axis=0).max(), 1.0)
        assert x1 - x0 < min(span / 100, 4 * extent + 30)
        leaders = members[status[labels == g] > 0.5]
        assert ax.get_title() == (f"group {g + 1}: {len(members)} bird{'s' * (len(members) != 1)}, "
                                  f"{len(leaders)} leader{'s' * (len(leaders) != 1)}")
        [marks] = [c for c in ax.collections if isinstance(c, PathCollection)
                   and c.get_gid() == "leaders"]
        np.testing.assert_array_equal(marks.get_offsets(), leaders)
        assert any(type(a).__name__ == "AnchoredSizeBar" for a in ax.artists)  # the scale bar
    if zoomed:
        [legend] = figure.legends
        assert [t.get_text() for t in legend.get_texts()] == ["followers", "leaders"]
    assert_nothing_clipped(figure)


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
