"""Pictures of a recorded run and of a sweep: a summary figure, an animation, the sweep summary.

Figures are built on ``matplotlib.figure.Figure`` with the Agg canvas, never through pyplot, so
nothing here needs a display or changes the caller's matplotlib backend.

Lengths are in the model length unit L and times in steps, with model time (step × kTIMESTEP,
in the model time unit T) on a secondary axis. Titles name the parameters that differ from the
defaults, so two pictures of different runs never look alike.
"""

from __future__ import annotations

import contextlib
import contextvars
import functools
import itertools
import math
import os
import shutil
import textwrap
from collections.abc import Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import xarray as xr
from matplotlib import rcParams
from matplotlib.artist import Artist
from matplotlib.backends.backend_agg import FigureCanvasAgg, RendererAgg
from matplotlib.colors import to_rgb, to_rgba
from matplotlib.figure import Figure
from matplotlib.ticker import FuncFormatter, MaxNLocator, ScalarFormatter
from PIL import Image

from .core.fields import FIELD_LABELS, field_label, observable_label
from .core.observables import OBSERVABLES, nearest_distances
from .analysis.correlation import correlation
from .analysis.group_history import GroupHistory, group_history
from .analysis.groups import group_labels
from .core.parameters import FIELDS
from .core.wording import plural
from .core.provenance import format_parameters
from .recording.tables import observables_over_time, recorded_blocks
from .storage.durable import atomic_file_name, write_atomically
from .storage.layout import SUMMARY_PNG

FOLLOWER_COLOUR = "#3b6ea8"
LEADER_COLOUR = "#d62728"
TRACK_COLOUR = "#9a9a9a"

SUMMARY_SIZE = (13.0, 8.0)  # inches
SUMMARY_DPI = 100
ANIMATION_SIZE = (6.0, 6.6)
ANIMATION_DPI = 80
MAX_ANIMATION_FRAMES = 250
SWEEP_SIZE = (16.0, 10.5)  # three rows of four panels
SWEEP_DPI = 100
VIEWS = ("follow", "fixed")

# Above this many birds, or when an arrow would be longer than the typical spacing, birds are
# drawn as points: a dense flock of arrows reads as a blob.
MAX_ARROW_BIRDS = 3000
ARROW_FRACTION = 0.035  # arrow length as a fraction of the view's width



@dataclass(frozen=True)
class Style:
    """Sizes of one look: text in points, line widths in points, marker sizes in points,
    and the factor applied to every figure's size."""

    name: str
    tick: float
    label: float
    title: float
    suptitle: float
    legend: float
    line: float
    marker: float
    figure_scale: float
    # Matplotlib settings of the look, for whatever has no explicit size (axes frames, ticks).
    rc: Mapping[Any, Any] = field(default_factory=dict)


# "paper" is the look of a page or a screen; "talk" is read from the back of a room: text at
# least twice the size, thicker lines, and figures a little larger so the panels still fit.
STYLES: dict[str, Style] = {
    "paper": Style("paper", tick=8, label=9, title=11, suptitle=12, legend=8, line=1.2,
                   marker=3, figure_scale=1.0),
    "talk": Style("talk", tick=16, label=18, title=20, suptitle=20, legend=15, line=2.6,
                  marker=7, figure_scale=1.45,
                  rc={"font.size": 18, "xtick.labelsize": 16, "ytick.labelsize": 16,
                      "axes.labelsize": 18, "axes.titlesize": 20, "legend.fontsize": 15,
                      "lines.linewidth": 2.6, "lines.markersize": 7, "axes.linewidth": 1.5,
                      "xtick.major.width": 1.5, "ytick.major.width": 1.5,
                      "xtick.major.size": 6.0, "ytick.major.size": 6.0}),
}
DEFAULT_STYLE = "paper"
_current_style: contextvars.ContextVar[Style] = contextvars.ContextVar(
    "murmurex_style", default=STYLES[DEFAULT_STYLE])


def _style() -> Style:
    return _current_style.get()


def check_style(style: str) -> Style:
    """The Style named ``style``; ValueError naming the choices for any other name."""
    if not isinstance(style, str) or style not in STYLES:
        raise ValueError(f"style must be one of {', '.join(STYLES)}, got {style!r}")
    return STYLES[style]


@contextlib.contextmanager
def style_context(style: str = DEFAULT_STYLE) -> Iterator[Style]:
    """Draw in the named style: every figure function here reads its sizes from it, and
    Matplotlib's defaults follow for whatever has no explicit size."""
    from matplotlib import rc_context

    chosen = check_style(style)
    token = _current_style.set(chosen)
    try:
        with rc_context(dict(chosen.rc)):
            yield chosen
    finally:
        _current_style.reset(token)


def _size(inches: tuple[float, float]) -> tuple[float, float]:
    scale = _style().figure_scale
    return inches[0] * scale, inches[1] * scale


_FOLLOWER_RGBA = np.array(to_rgba(FOLLOWER_COLOUR))
_LEADER_RGBA = np.array(to_rgba(LEADER_COLOUR))
_COLOURS = {"polarization": "#1f77b4", "milling": "#ff7f0e", "leader_fraction": LEADER_COLOUR,
            "nn_distance": "#2ca02c", "gyration_radius": "#9467bd", "group_count": "#8c564b",
            "largest_group_fraction": "#17becf", "correlation_length": "#d62728"}

def _centres(ds: xr.Dataset) -> np.ndarray:
    parts = [np.stack([b["x"].mean(axis=1), b["y"].mean(axis=1)], axis=-1) for b in recorded_blocks(ds, ("x", "y"))]
    return np.concatenate(parts)


def _headings(velocities: np.ndarray, status: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Unit headings, role colours, and the mask of resting birds (no heading: drawn as dots)."""
    speed = np.hypot(velocities[:, 0], velocities[:, 1])
    heading = np.zeros_like(velocities)
    np.divide(velocities, speed[:, None], out=heading, where=speed[:, None] > 0)
    colours = np.where((status > 0.5)[:, None], _LEADER_RGBA, _FOLLOWER_RGBA)
    return heading, colours, speed == 0


def _typical_spacing(positions: np.ndarray) -> float:
    """Median nearest-neighbour distance of (a sample of) the birds."""
    if len(positions) < 2:
        return math.inf
    # Above 20 000 birds a regular sample stands in; thinning by k spreads a 2-D cloud by √k.
    k = max(1, len(positions) // 20_000)
    return float(np.median(nearest_distances(positions[::k]))) / math.sqrt(k)


def draws_as_points(positions: np.ndarray, arrow: float) -> bool:
    """Whether a frame is too dense for arrows of length ``arrow``."""
    return len(positions) > MAX_ARROW_BIRDS or arrow > 1.5 * _typical_spacing(positions)


class _Flock:
    """The birds of one frame on an axes: arrows along the heading, or points when dense."""

    def __init__(self, ax: Any, points: bool) -> None:
        self.ax = ax
        self.points = points
        self.arrows: Any = None
        self.dots = ax.scatter(np.empty(0), np.empty(0), s=4.0, linewidths=0, zorder=2)

    def _point_size(self, positions: np.ndarray, arrow: float) -> float:
        """Marker area (points²) of about the typical spacing, so a crowd reads as a crowd."""
        view = arrow / ARROW_FRACTION
        width = self.ax.get_position().width * self.ax.figure.get_figwidth() * 72
        diameter = 0.8 * _typical_spacing(positions) * width / view
        return float(np.clip(diameter, 0.7, 3.5) ** 2) if math.isfinite(diameter) else 12.0

    def draw(self, positions: np.ndarray, velocities: np.ndarray, status: np.ndarray, arrow: float) -> None:
        heading, colours, resting = _headings(velocities, status)
        shown = np.ones(len(positions), dtype=bool) if self.points else resting
        size = self._point_size(positions, arrow) if self.points else 6.0
        self.dots.set_offsets(positions[shown].reshape(-1, 2))
        self.dots.set_color(colours[shown])
        self.dots.set_sizes([size])
        if self.points:
            return
        u, v = heading[:, 0] * arrow, heading[:, 1] * arrow
        if self.arrows is None:
            self.arrows = self.ax.quiver(
                positions[:, 0], positions[:, 1], u, v, color=colours, angles="xy",
                scale_units="xy", scale=1.0, width=0.004, headwidth=4.0, headlength=4.5,
                headaxislength=4.0, pivot="middle", zorder=2,
            )
        else:
            self.arrows.set_offsets(positions)
            self.arrows.set_UVC(u, v)
            self.arrows.set_color(colours)


def _view_radius(positions: np.ndarray) -> float:
    """Half-width of a square view that holds nearly every bird (outliers may fall outside)."""
    centred = positions - positions.mean(axis=0)
    distances = np.hypot(centred[:, 0], centred[:, 1])
    radius = float(np.percentile(distances, 98) * 1.25)
    # Never zero, and never below what float64 can resolve at these coordinates.
    scale = float(np.abs(positions).max()) if positions.size else 0.0
    return max(radius, 64 * np.finfo(float).eps * scale, 1e-12)


def _square_limits(low: np.ndarray, high: np.ndarray, pad: float = 0.05) -> tuple[np.ndarray, float]:
    """Centre and half-width of the smallest padded square holding the box [low, high]."""
    centre = (low + high) / 2
    half = float(max(high[0] - low[0], high[1] - low[1])) / 2
    scale = float(np.abs(centre).max())
    half = max(half * (1 + pad), 64 * np.finfo(float).eps * scale, 1e-12)
    return centre, half


def nice_length(span: float) -> float:
    """A round length (1, 2 or 5 × 10^k) near a fifth of ``span``, for scale bars."""
    target = span / 5
    power = 10.0 ** math.floor(math.log10(target))
    for step in (5.0, 2.0, 1.0):
        if step * power <= target:
            return step * power
    return power


def _length_text(length: float) -> str:
    return f"{length:g} L"


def _add_scale_bar(ax: Any, length: float) -> Any:
    from matplotlib.font_manager import FontProperties
    from mpl_toolkits.axes_grid1.anchored_artists import AnchoredSizeBar

    bar = AnchoredSizeBar(ax.transData, length, _length_text(length), "lower right", pad=0.4,
                          borderpad=0.5, sep=3, frameon=True, size_vertical=0,
                          fontproperties=FontProperties(size=_style().legend))
    bar.patch.set_alpha(0.8)
    ax.add_artist(bar)
    return bar


def _role_handles(status: np.ndarray, points: bool, track: bool) -> list[Any]:
    from matplotlib.lines import Line2D

    leaders = int((status > 0.5).sum())
    marker = "o" if points else ">"
    handles = [
        Line2D([], [], color=FOLLOWER_COLOUR, marker=marker, linestyle="",
               label=f"followers ({len(status) - leaders})"),
        Line2D([], [], color=LEADER_COLOUR, marker=marker, linestyle="", label=f"leaders ({leaders})"),
    ]
    if track:
        handles.append(Line2D([], [], color=TRACK_COLOUR, linewidth=1.0, label="centre of mass, past"))
    return handles


class _CompactFormatter(ScalarFormatter):
    """Tick labels kept short at any coordinate scale by an offset and a power of ten, both
    written by mathtext (×10ᵏ); the labels themselves are plain numbers and are drawn as plain
    text: as mathtext each would be parsed anew on every figure, for the same digits."""

    _MATH = (r"$\mathdefault{", "}$")

    def __init__(self) -> None:
        super().__init__(useOffset=True, useMathText=True)
        self.set_powerlimits((-3, 4))

    def __call__(self, x: float, pos: int | None = None) -> str:
        label: str = super().__call__(x, pos)
        head, tail = self._MATH
        inner = label[len(head):-len(tail)]
        if label.startswith(head) and label.endswith(tail) and not any(c in inner for c in "\\{}$"):
            return inner
        return label  # anything but digits (a locale's grouping, say) stays mathtext


def _compact_formatter() -> ScalarFormatter:
    return _CompactFormatter()


def _format_position_axes(ax: Any) -> None:
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_locator(MaxNLocator(5))
        axis.set_major_formatter(_compact_formatter())
    ax.tick_params(labelsize=_style().tick)
    ax.set_xlabel("x [L]", fontsize=_style().label)
    ax.set_ylabel("y [L]", fontsize=_style().label)


def parameters_line(attrs: Mapping[str, Any], skip: tuple[str, ...] = ()) -> str:
    """``Parameters(kM=10, kPROBABILITY=0.001)``: the fields of ``attrs`` (other than ``skip``)
    that differ from the defaults, as ``format_parameters`` writes them."""
    fields = {name: attrs[name] for name in FIELDS if name in attrs and name not in skip}
    text = format_parameters(fields)
    return text + ": all defaults" if text == "Parameters()" else text


def _wrapped(text: str, inches: float, fontsize: float) -> str:
    """``text`` broken into lines that fit ``inches`` at ``fontsize`` points."""
    # 0.62 em is above the mean advance of DejaVu Sans digits and letters, so lines fit.
    width = max(20, int(inches * 72 / (0.62 * fontsize)))
    return "\n".join(textwrap.wrap(text, width=width, break_long_words=True)) or text


def _timestep(attrs: Mapping[str, Any]) -> float | None:
    dt = attrs.get("kTIMESTEP")
    return float(dt) if isinstance(dt, (int, float)) and math.isfinite(dt) and dt > 0 else None


def _model_time_axis(ax: Any, dt: float | None, location: str | float = "top") -> None:
    """Model time, step × kTIMESTEP, on a secondary axis above the step axis (at ``location``,
    in axes coordinates, when something else sits at the top)."""
    if dt is None:
        return
    top = ax.secondary_xaxis(location, functions=(lambda s: s * dt, lambda t: t / dt))
    top.set_xlabel("model time [T]", fontsize=_style().label)
    top.tick_params(labelsize=_style().tick)
    top.xaxis.set_major_locator(MaxNLocator(6 if _style().tick < 12 else 4))


# Time panels of the summary: observables that share a unit share a panel.
SUMMARY_PANELS: tuple[tuple[tuple[str, ...], str, tuple[float, float] | None], ...] = (
    (("polarization", "milling"), "order [1]", (0.0, 1.02)),
    (("leader_fraction",), "leader\nfraction", None),
    (("nn_distance",), "nearest-\nneighbour\ndistance [L]", None),
    (("gyration_radius",), "radius of\ngyration [L]", None),
    (("group_count",), "number of\ngroups", None),
    (("largest_group_fraction",), "largest\ngroup's\nfraction", (0.0, 1.02)),
    (("correlation_length",), "correlation\nlength ξ [L]", None),
)


# The summary and the group history are laid out with fixed margins: the room of each fixed
# text is measured once (Matplotlib keeps the measure for drawing it), tick labels are given the
# room of the widest the formatter writes. A layout engine would measure every text of the
# figure, twice over, to find about the same room, and that cost more than drawing the figure.
# Room is in points.
_EDGE = 4.0  # between the figure's edge and what it shows
_GAP = 8.0  # between neighbouring columns, and under the suptitle
# The widest tick label the compact formatter writes ("−0.025", "−9000"), at the advance of a
# DejaVu Sans digit (0.64 em, the minus a little more and the point far less).
_TICK_CHARS = 6
_DIGIT_EM = 0.64
_LINE = 1.2  # the height of a line of text, in font sizes (Matplotlib's line spacing)


class _Room:
    """The room, in points, that the current style's text takes around the axes of ``fig``."""

    def __init__(self, fig: Figure) -> None:
        look = self.look = _style()
        self._figure = fig
        # The Agg canvas's renderer, which draws the figure later and keeps what it measured.
        assert isinstance(fig.canvas, FigureCanvasAgg)
        self._renderer = fig.canvas.get_renderer()
        self._scale = 72 / fig.dpi
        # From a spine to its tick labels: the tick and its pad.
        xticks = rcParams["xtick.major.size"] + rcParams["xtick.major.pad"]
        yticks = rcParams["ytick.major.size"] + rcParams["ytick.major.pad"]
        digits = _TICK_CHARS * _DIGIT_EM * look.tick
        self.xtick = xticks + _LINE * look.tick  # a row of x tick labels
        self.ytick = yticks + digits  # a column of y tick labels
        self.tick_overhang = digits / 2  # the last x tick label, centred on the axes' end
        self.labelpad = rcParams["axes.labelpad"]
        self.label = self.labelpad + _LINE * look.label  # an axis label beside its tick labels
        self.titlepad = rcParams["axes.titlepad"]

    def width(self, text: str, fontsize: float) -> float:
        """The width of ``text`` drawn at ``fontsize`` in the default font."""
        from matplotlib.text import Text

        # Measured as a text of the figure is, so that drawing it reuses the measure.
        probe = Text(text=text, fontsize=fontsize)
        probe.set_figure(self._figure)
        return float(self._scale * probe.get_window_extent(self._renderer).width)

    def legend(self, names: list[str], columns: int = 1) -> tuple[float, float]:
        """Width and height of a frameless legend of handles named ``names`` (Matplotlib's
        default lengths and pads, in font sizes)."""
        size = self.look.legend
        rows = math.ceil(len(names) / columns)
        per_column = (2.0 + 0.8) * size + max(self.width(name, size) for name in names)
        wide = columns * per_column + (columns - 1) * 2.0 * size + 0.8 * size
        high = rows * _LINE * size + (rows - 1) * 0.5 * size + 0.8 * size
        return wide, high


def _lines(text: str, fontsize: float) -> float:
    return (text.count("\n") + 1) * _LINE * fontsize


def _grid(fig: Figure, rows: int, columns: int, box: tuple[float, float, float, float],
          row_gap: float = 0.0, column_gap: float = 0.0, **ratios: Any) -> Any:
    """A grid of axes filling ``box`` (left, bottom, right, top in points from the lower left
    corner), ``row_gap`` and ``column_gap`` points apart."""
    width, height = 72 * fig.get_figwidth(), 72 * fig.get_figheight()
    left, bottom, right, top = box
    # Matplotlib takes the gaps as fractions of the mean axes size.
    mean_height = (top - bottom - (rows - 1) * row_gap) / rows
    mean_width = (right - left - (columns - 1) * column_gap) / columns
    return fig.add_gridspec(rows, columns, left=left / width, bottom=bottom / height,
                            right=right / width, top=top / height,
                            hspace=row_gap / mean_height, wspace=column_gap / mean_width, **ratios)


def _suptitle(fig: Figure, text: str, fontsize: float) -> float:
    """Set the figure's title at its top; where the room under it starts, in points."""
    height = 72 * fig.get_figheight()
    fig.suptitle(text, fontsize=fontsize, y=1 - _EDGE / height, va="top")
    return height - _EDGE - _lines(text, fontsize) - _GAP


def _summary_grids(fig: Figure, room: _Room, top: float, zoomed: int, dt: float | None,
                   frame_legend: float) -> tuple[Any, Any, Any]:
    """The summary's columns below ``top``: the frame over C(r), the ``zoomed`` groups (None
    when there are none) and the observables over time. ``frame_legend``: the height of the
    frame's legend."""
    look = _style()
    width = 72 * fig.get_figwidth()
    # Across: each column's share of the figure holds its axes and what is beside them, the
    # axis label and tick labels left of the frame and C(r) and of the panels, C(r)'s last tick
    # label past its axes, and the legend of the first panel right of the panels.
    ratios = (1.0, 0.8, 1.05) if zoomed else (1.0, 1.1)
    cells, at = [], _EDGE
    for ratio in ratios:
        cells.append((at, at + (width - 2 * _EDGE) * ratio / sum(ratios)))
        at = cells[-1][1]
    panel_labels = max(room.width(label, look.label) for _, label, _ in SUMMARY_PANELS)
    panel_legend = room.legend(list(SUMMARY_PANELS[0][0]))[0] + 0.3 * look.legend
    (left_start, left_end), (right_start, right_end) = cells[0], cells[-1]
    left_box = (left_start + room.label + room.ytick, left_end - room.tick_overhang - _GAP / 2)
    right_box = (right_start + _GAP / 2 + panel_labels + room.labelpad + room.ytick,
                 right_end - panel_legend)
    # Down: every column's header under the suptitle, tick labels and an axis label below.
    bottom = _EDGE + room.label + room.xtick
    # Between the frame and C(r): the frame's tick labels and axis label, its legend, and the
    # two lines of C(r)'s title.
    under_frame = (room.xtick + room.label + _GAP + frame_legend + _GAP + room.titlepad
                   + 2 * _LINE * look.label)
    left = _grid(fig, 2, 1, (left_box[0], bottom, left_box[1], top - room.titlepad - _LINE * look.title),
                 row_gap=under_frame, height_ratios=(2.4, 1.0))
    # Over the first panel model time, its tick labels and axis label; over every panel the
    # offset of its tick labels (×10ᵏ) when it has one.
    offset = _LINE * look.tick + 2.0
    header = room.xtick + room.label if dt is not None else offset
    right = _grid(fig, len(SUMMARY_PANELS), 1, (right_box[0], bottom, right_box[1], top - header),
                  row_gap=offset + 2.0)
    middle = None
    if zoomed:
        rows, columns = (zoomed, 1) if zoomed <= 2 else (2, 2)
        # Each zoom's title over it, and the legend (a title and one row) in a slot under them.
        title = room.titlepad + _LINE * look.label
        slot = (2 * _LINE + 0.8) * look.legend
        zoom = (top - title - _EDGE - slot - rows * title) / rows
        middle = _grid(fig, rows + 1, columns,
                       (cells[1][0] + _GAP / 2, _EDGE, cells[1][1] - _GAP / 2, top - title),
                       row_gap=title, column_gap=_GAP, height_ratios=(*([zoom] * rows), slot))
    return left, middle, right


def summary_figure(ds: xr.Dataset, *, style: str = DEFAULT_STYLE,
                   history: GroupHistory | None = None) -> Figure:
    """The final frame (with the centre-of-mass track) and C(r) of the final frame beside the
    observables over time; when the final frame is split into groups, the largest groups
    zoomed, each with its leaders, numbered by their identities in ``history`` (the run's
    ``group_history``, found when not given), as the group history's picture and tables number
    them."""
    with style_context(style):
        return _summary_figure(ds, history)


def _final_groups(ds: xr.Dataset, positions: np.ndarray,
                  history: GroupHistory | None) -> np.ndarray:
    """Each bird's group in the final frame as ``group_history`` numbers it (-1: untracked).
    A flock in one group needs no numbering, and no history is followed for it."""
    if history is None:
        labels = group_labels(positions)
        if len(labels) == 0 or int(labels.max()) < 1:
            return labels
        history = group_history(ds)
    elif not isinstance(history, GroupHistory):
        raise TypeError(f"history must be a GroupHistory, got {type(history).__name__}")
    shape = (ds.sizes["time"], ds.sizes["bird"])
    final = np.asarray(ds["time"].values)[-1]
    if history.labels.shape != shape or int(history.labels["time"].values[-1]) != int(final):
        raise ValueError(f"history must be the group history of this run: labels of shape {shape} "
                         f"up to step {int(final)}, got {history.labels.shape}")
    return np.asarray(history.labels.values[-1], dtype=np.int64)


def _summary_figure(ds: xr.Dataset, history: GroupHistory | None = None) -> Figure:
    look = _style()
    size = _size(SUMMARY_SIZE)
    fig = Figure(figsize=size, dpi=SUMMARY_DPI)
    FigureCanvasAgg(fig)

    last = ds.isel(time=-1)
    positions = np.stack([last["x"].values, last["y"].values], axis=-1).astype(float)
    velocities = np.stack([last["vx"].values, last["vy"].values], axis=-1).astype(float)
    status = np.asarray(last["status"].values)
    step = int(last["time"].values)
    dt = _timestep(ds.attrs)
    labels = _final_groups(ds, positions, history)
    identities, sizes = np.unique(labels[labels >= 0], return_counts=True)
    split = len(identities) >= 2

    track = _centres(ds)
    radius = _view_radius(positions)
    flock_centre = positions.mean(axis=0)
    # The view holds the flock and the whole track of its centre of mass.
    low = np.minimum(flock_centre - radius, track.min(axis=0))
    high = np.maximum(flock_centre + radius, track.max(axis=0))
    centre, half = _square_limits(low, high)
    arrow = 2 * half * ARROW_FRACTION
    points = draws_as_points(positions, arrow)

    seed = ds.attrs.get("seed")
    head = f"murmurex flock: {len(status)} birds, {step} steps" + (f", seed {seed}" if seed is not None else "")
    top = _suptitle(fig, head + "\n" + _wrapped(parameters_line(ds.attrs), size[0] - 0.4, look.suptitle),
                    look.suptitle)
    room = _Room(fig)
    legend_columns = 2 if look.name == "talk" else 3
    roles = _role_handles(status, points, track=True)
    zoomed = min(MAX_ZOOMED_GROUPS, len(identities)) if split else 0
    # Columns: the frame over C(r), the zoomed groups when split, the observables over time.
    left, middle, right = _summary_grids(
        fig, room, top, zoomed, dt, room.legend([h.get_label() for h in roles], legend_columns)[1])

    ax = fig.add_subplot(left[0, 0])
    ax.plot(track[:, 0], track[:, 1], color=TRACK_COLOUR, linewidth=look.line * 0.8, zorder=1)
    _Flock(ax, points).draw(positions, velocities, status, arrow)
    ax.set_xlim(centre[0] - half, centre[0] + half)
    ax.set_ylim(centre[1] - half, centre[1] + half)
    ax.set_aspect("equal", adjustable="box")
    _format_position_axes(ax)
    when = f"step {step}" + (f" (model time {step * dt:g} T)" if dt else "")
    ax.set_title(f"{when}: {len(status)} birds", fontsize=look.title)
    # Below the axes and their labels, never over the birds.
    ax.legend(handles=roles, loc="upper center",
              bbox_to_anchor=(0.5, 0.0), ncols=legend_columns, fontsize=look.legend, frameon=False,
              borderaxespad=(room.xtick + room.label + _GAP) / look.legend)

    values = observables_over_time(ds)
    times = np.asarray(ds["time"].values)
    first = None
    panel = ax
    for row, (names, label, limits) in enumerate(SUMMARY_PANELS):
        panel = fig.add_subplot(right[row, 0], sharex=first)
        first = first or panel
        for name in names:
            # ξ is sampled every K-th record (NaN between): points joined over the gaps.
            finite = np.isfinite(values[name])
            sparse = name == "correlation_length"
            panel.plot(times[finite] if sparse else times,
                       values[name][finite] if sparse else values[name], color=_COLOURS[name],
                       linewidth=look.line, label=name, marker="." if sparse else None,
                       markersize=look.marker)
        # Upright beside the panel: a rotated label longer than the panel would run into the next.
        panel.set_ylabel(label, fontsize=look.label, rotation=0, ha="right", va="center")
        panel.tick_params(labelsize=look.tick)
        # Talk-sized labels leave room for fewer ticks in a panel's height.
        panel.yaxis.set_major_locator(MaxNLocator(4 if look.tick < 12 else 2,
                                                  integer=names == ("group_count",)))
        panel.yaxis.set_major_formatter(_compact_formatter())
        panel.grid(True, alpha=0.3)
        if limits is not None:
            panel.set_ylim(*limits)
        if len(names) > 1:
            # Beside the panel, never over its lines.
            panel.legend(loc="center left", bbox_to_anchor=(1.0, 0.5), fontsize=look.legend,
                         frameon=False, borderaxespad=0.3)
        if row == 0:
            _model_time_axis(panel, dt)
        if row < len(SUMMARY_PANELS) - 1:
            panel.tick_params(labelbottom=False)
    panel.xaxis.set_major_locator(MaxNLocator(6 if look.tick < 12 else 4))
    panel.set_xlabel("step", fontsize=look.label)

    _correlation_panel(fig.add_subplot(left[1, 0]), positions, velocities)
    if split:
        _groups_panel(fig, middle, ax, positions, velocities, status, labels)
    return fig


# A bin of C(r) is drawn when it holds at least MIN_BIN_PAIRS pairs and MIN_BIN_PAIR_FRACTION of
# the pairs of the busiest bin. A bin's C is a mean of products of unit-variance fluctuations, so
# 25 pairs bound its noise to about 1/√25 = 0.2 of C(0) = 1 where the pairs are independent. Far
# out they are not: the pairs across a big flock's diameter are thousands, but of the few birds
# at its two ends, and the share of the busiest bin drops those where an absolute count cannot.
MIN_BIN_PAIRS = 25
MIN_BIN_PAIR_FRACTION = 0.01


def min_bin_pairs(pairs: np.ndarray) -> int:
    """The fewest pairs a bin of C(r) needs to be drawn, given every bin's ``pairs``."""
    busiest = int(np.max(pairs)) if np.size(pairs) else 0
    return max(MIN_BIN_PAIRS, math.ceil(MIN_BIN_PAIR_FRACTION * busiest))


def _xi_status(c: xr.Dataset) -> str:
    """Why ξ is undefined, as ``correlation`` says it (a variable or an attribute), or ""."""
    value = c["xi_status"].values.item() if "xi_status" in c.variables else c.attrs.get("xi_status")
    return value.decode() if isinstance(value, bytes) else str(value or "")


def _correlation_panel(ax: Any, positions: np.ndarray, velocities: np.ndarray) -> float:
    """C(r) of one frame over the bins with pairs enough, its zero line and ξ, when defined,
    marked; returns ξ."""
    look = _style()
    title = "velocity correlation C(r), final frame"
    ax.set_title(title, fontsize=look.label)
    ax.set_xlabel("distance r [L]", fontsize=look.label)
    ax.set_ylabel("C(r) [1]", fontsize=look.label)
    ax.tick_params(labelsize=look.tick)
    for axis in (ax.xaxis, ax.yaxis):
        axis.set_major_locator(MaxNLocator(5 if look.tick < 12 else 3))
    ax.xaxis.set_major_formatter(_compact_formatter())
    ax.grid(True, alpha=0.3)
    try:
        c = correlation(positions, velocities)
    except ValueError as exc:
        # Too few birds, or all at one place: say so where the curve would be.
        ax.text(0.5, 0.5, _wrapped(f"no C(r): {exc}", 3.0, look.legend), transform=ax.transAxes,
                ha="center", va="center", fontsize=look.legend)
        return math.nan
    r, values = np.asarray(c["r"].values), np.asarray(c["C"].values)
    xi = float(c["xi"])
    pairs = np.asarray(c["pairs"].values)
    fewest = min_bin_pairs(pairs)
    measured = np.isfinite(values)
    drawn = measured & (pairs >= fewest)
    ax.axhline(0.0, color="black", linewidth=look.line * 0.6, zorder=1)
    ax.plot(r[drawn], values[drawn], color=_COLOURS["correlation_length"], linewidth=look.line,
            marker=".", markersize=look.marker, label="C(r)", zorder=2, gid="C")
    left_out = int((measured & ~drawn).sum())
    if left_out:
        ax.text(0.98, 0.96, f"{plural(left_out, 'bin')} of < {fewest} pairs not drawn"
                if drawn.any() else f"no bin of {fewest} pairs or more: C(r) not drawn",
                transform=ax.transAxes, ha="right", va="top", fontsize=look.legend * 0.9,
                gid="bins-left-out", zorder=4,
                bbox={"boxstyle": "square,pad=0.15", "facecolor": "white", "alpha": 0.8,
                      "linewidth": 0})
    if math.isfinite(xi):
        ax.axvline(xi, color="black", linestyle="--", linewidth=look.line, gid="xi",
                   label=f"ξ = {xi:.3g} L (first zero)", zorder=3)
        # Named in the title: a legend would sit on the curve.
        ax.set_title(f"{title}\nξ = {xi:.3g} L (dashed: the first zero)", fontsize=look.label)
        # The curve up to a few ξ: beyond, it is the noise of few, far pairs.
        if drawn.any():
            ax.set_xlim(0.0, max(float(min(r[drawn].max(), 5 * xi)), 1.05 * xi) or 1.0)
    else:
        status = _xi_status(c)
        ax.set_title(f"{title}\nξ undefined" + (f": {status}" if status else ""),
                     fontsize=look.label)
    return xi


MAX_ZOOMED_GROUPS = 4


def _groups_panel(fig: Figure, grid: Any, snapshot: Any, positions: np.ndarray,
                  velocities: np.ndarray, status: np.ndarray, labels: np.ndarray) -> list[Any]:
    """The largest groups (up to MAX_ZOOMED_GROUPS; ``labels``: each bird's group identity, -1
    for none), each zoomed in its own axes of ``grid`` with its leaders marked and a scale bar,
    over the legend in the grid's last row; the zoomed groups are boxed and numbered on
    ``snapshot``. Returns the zoomed axes, largest group first (ties: the lower identity)."""
    from matplotlib.patches import Rectangle

    look = _style()
    identities, sizes = np.unique(labels[labels >= 0], return_counts=True)
    largest = identities[np.lexsort((identities, -sizes))]
    shown = min(MAX_ZOOMED_GROUPS, len(identities))
    rows, columns = (shown, 1) if shown <= 2 else (2, 2)
    spacing = _typical_spacing(positions)
    view_x, view_y = snapshot.get_xlim(), snapshot.get_ylim()
    zooms = []
    for k, g in enumerate(largest[:shown].tolist()):
        ax = fig.add_subplot(grid[k // columns, k % columns])
        members = labels == g
        p, v, s = positions[members], velocities[members], status[members]
        centre, half = _square_limits(p.min(axis=0), p.max(axis=0), pad=0.25)
        # A small group still gets a view of a few spacings, not of one bird's width.
        if math.isfinite(spacing):
            half = max(half, 3.0 * spacing)
        arrow = 2 * half * ARROW_FRACTION * 1.5
        _Flock(ax, draws_as_points(p, arrow)).draw(p, v, s, arrow)
        leaders = s > 0.5
        ax.scatter(p[leaders, 0], p[leaders, 1], s=(look.marker * 3.2) ** 2, facecolors="none",
                   edgecolors=LEADER_COLOUR, linewidths=look.line, zorder=3, gid="leaders")
        ax.set_xlim(centre[0] - half, centre[0] + half)
        ax.set_ylim(centre[1] - half, centre[1] + half)
        ax.set_aspect("equal", adjustable="box")
        ax.set_xticks([])
        ax.set_yticks([])
        _add_scale_bar(ax, nice_length(2 * half))
        ax.set_title(f"group {g}: {plural(len(p), 'bird')}, "
                     f"{plural(int(leaders.sum()), 'leader')}", fontsize=look.label)
        snapshot.add_patch(Rectangle(tuple(centre - half), 2 * half, 2 * half, fill=False,
                                     edgecolor="black", linewidth=look.line * 0.6, zorder=4))
        # The number inside the box's upper left corner, kept in the view for a box that leaves it.
        corner = (float(np.clip(centre[0] - half, view_x[0], view_x[1] - 0.05 * np.ptp(view_x))),
                  float(np.clip(centre[1] + half, view_y[0] + 0.05 * np.ptp(view_y), view_y[1])))
        snapshot.annotate(str(g), corner, xytext=(2, -2), textcoords="offset points", ha="left",
                          va="top", fontsize=look.legend, zorder=4, gid="group-number",
                          annotation_clip=False)
        zooms.append(ax)
    # A slot of its own under the zooms holds the legend, so it never covers a group.
    legend = fig.add_subplot(grid[rows, :])
    legend.set_axis_off()
    legend.xaxis.set_visible(False)
    legend.yaxis.set_visible(False)
    from matplotlib.lines import Line2D

    handles = [
        Line2D([], [], color=FOLLOWER_COLOUR, marker=">", linestyle="", label="followers"),
        Line2D([], [], color=LEADER_COLOUR, marker="o", markerfacecolor="none",
               markersize=look.marker * 2, markeredgewidth=look.line, linestyle="",
               label="leaders"),
    ]
    groups = len(identities)
    fig.legend(handles=handles, loc="center", bbox_to_anchor=(0.5, 0.5),
               bbox_transform=legend.transAxes, ncols=2, fontsize=look.legend, frameon=False,
               title=f"largest {shown} of {groups} groups, zoomed (boxed in the frame)",
               title_fontsize=look.legend)
    return zooms


def save_summary(ds: xr.Dataset, path: str | os.PathLike[str], *, style: str = DEFAULT_STYLE,
                 history: GroupHistory | None = None) -> None:
    """Write the summary figure of ``ds`` as a PNG of SUMMARY_SIZE × SUMMARY_DPI pixels (scaled
    by the style's figure factor); ``history`` as for ``summary_figure``."""
    with style_context(style):
        _save_png(_summary_figure(ds, history), path, SUMMARY_DPI)


def _save_png(figure: Figure, path: str | os.PathLike[str], dpi: float) -> None:
    # To a handle the file is replaced from whole: a full disk never leaves half a picture.
    write_atomically(path, lambda handle: figure.savefig(handle, dpi=dpi, format="png"))


GROUPS_SIZE = (11.0, 5.5)  # inches
GROUPS_DPI = 100
# Event kinds as the group history marks them: marker and colour of each.
_EVENT_MARKS = {"split": ("v", "#d62728"), "merge": ("^", "#2ca02c"), "regroup": ("D", "#9467bd"),
                "birth": ("o", "#7f7f7f"), "loss": ("x", "#7f7f7f")}
# Beyond this many identities the bands are not named in the legend: it would hide the plot.
MAX_NAMED_GROUPS = 10


def group_history_figure(history: GroupHistory, attrs: Mapping[str, Any] | None = None, *,
                         style: str = DEFAULT_STYLE) -> Figure:
    """Group sizes over time, one stacked band per group identity, with every split, merge,
    regroup, birth and loss marked at its step above the bands. ``attrs`` (the run's, for
    kTIMESTEP and the title) add model time and the changed parameters."""
    with style_context(style):
        return _group_history_figure(history, attrs or {})


def _group_history_figure(history: GroupHistory, attrs: Mapping[str, Any]) -> Figure:
    from matplotlib import colormaps
    from matplotlib.transforms import blended_transform_factory

    look = _style()
    size = _size(GROUPS_SIZE)
    fig = Figure(figsize=size, dpi=GROUPS_DPI)
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    times = np.asarray(history.sizes["time"].values)
    sizes = np.asarray(history.sizes.values, dtype=float)
    identities = np.asarray(history.sizes["group"].values)
    palette = colormaps["tab20"]
    named = len(identities) <= MAX_NAMED_GROUPS
    if len(identities):
        # Identity k keeps its colour wherever its band lies in the stack.
        ax.stackplot(times, sizes.T, colors=[palette(k % 20) for k in range(len(identities))],
                     labels=[f"group {k}" for k in identities] if named else (),
                     linewidth=look.line * 0.3, edgecolor="white")
    total = float(sizes.sum(axis=1).max()) if sizes.size else 1.0
    ax.set_ylim(0.0, max(total, 1.0) * 1.02)
    if len(times) > 1:
        ax.set_xlim(float(times[0]), float(times[-1]))
    events = history.events
    # Marks sit on a strip above the bands, one row per kind, with a faint line down the plot.
    strip = blended_transform_factory(ax.transData, ax.transAxes)
    kinds = [kind for kind in _EVENT_MARKS if (events["kind"] == kind).any()]
    for row, kind in enumerate(kinds):
        steps = np.asarray(events.loc[events["kind"] == kind, "step"], dtype=float)
        marker, colour = _EVENT_MARKS[kind]
        ax.vlines(steps, 0.0, 1.0, transform=strip, colors=colour, alpha=0.35,
                  linewidth=look.line * 0.5, zorder=1)
        ax.plot(steps, np.full(len(steps), 1.03 + 0.045 * row), linestyle="", marker=marker,
                color=colour, markersize=look.marker * 1.6, transform=strip, clip_on=False,
                label=f"{kind} ({len(steps)})", gid=f"event-{kind}", zorder=3)
    ax.set_xlabel("step", fontsize=look.label)
    ax.set_ylabel("birds in the group (stacked)", fontsize=look.label)
    ax.tick_params(labelsize=look.tick)
    ax.xaxis.set_major_locator(MaxNLocator(6 if look.tick < 12 else 4))
    ax.yaxis.set_major_locator(MaxNLocator(5, integer=True))
    ax.grid(True, alpha=0.3)
    # Above the strip of event marks.
    dt = _timestep(attrs)
    above = 0.03 + 0.045 * max(len(kinds), 1)  # in the axes' heights
    _model_time_axis(ax, dt, 1 + above)
    handles, names = ax.get_legend_handles_labels()
    if handles:
        ax.legend(handles, names, loc="center left", bbox_to_anchor=(1.01, 0.5),
                  fontsize=look.legend, frameon=False)
    counts = ", ".join(plural(int((events["kind"] == kind).sum()), kind) for kind in ("split", "merge"))
    head = f"groups over time: {plural(len(identities), 'group')} followed, {counts}"
    if attrs:
        head += "\n" + _wrapped(parameters_line(attrs), size[0] - 0.4, look.suptitle)
    top = _suptitle(fig, head, look.suptitle)
    # Fixed margins (see _Room): the axes' labels left and below, the legend right, and above
    # the axes the strip of event marks (a fraction of the axes' height) under model time.
    room = _Room(fig)
    width, height = 72 * size[0], 72 * size[1]
    # (The legend stands off the axes by a hundredth of their width, less than of the figure's.)
    right = width - _EDGE - (room.legend(names)[0] + 0.01 * width if handles else room.tick_overhang)
    bottom = _EDGE + room.label + room.xtick
    marks = look.marker * 1.6
    over = (room.xtick + room.label if dt is not None else 0.0) + marks
    axes_height = (top - over - bottom) / (1 + above)
    fig.subplots_adjust(left=(_EDGE + room.label + room.ytick) / width, right=right / width,
                        bottom=bottom / height, top=(bottom + axes_height) / height)
    return fig


def save_group_history(history: GroupHistory, path: str | os.PathLike[str],
                       attrs: Mapping[str, Any] | None = None, *,
                       style: str = DEFAULT_STYLE) -> None:
    """Write ``group_history_figure(history, attrs)`` as a PNG."""
    with style_context(style):
        _save_png(_group_history_figure(history, attrs or {}), path, GROUPS_DPI)


def _frame_indices(count: int, max_frames: int) -> np.ndarray:
    if count <= max_frames:
        return np.arange(count)
    return np.unique(np.linspace(0, count - 1, max_frames).round().astype(np.int64))


def _smoothed(values: np.ndarray, width: int) -> np.ndarray:
    if len(values) <= 2 or width <= 1:
        return values
    kernel = np.ones(width) / width
    padded = np.pad(values, (width // 2, width - 1 - width // 2), mode="edge")
    return np.convolve(padded, kernel, mode="valid")


def _animation_frames(ds: xr.Dataset, max_frames: int) -> Iterator[tuple[int, np.ndarray, np.ndarray, np.ndarray]]:
    indices = _frame_indices(ds.sizes["time"], max_frames)
    times = np.asarray(ds["time"].values)[indices]
    at = 0
    for block in recorded_blocks(ds, ("x", "y", "vx", "vy", "status"), indices):
        for k in range(len(block["x"])):
            positions = np.stack([block["x"][k], block["y"][k]], axis=-1).astype(float)
            velocities = np.stack([block["vx"][k], block["vy"][k]], axis=-1).astype(float)
            yield int(times[at]), positions, velocities, block["status"][k]
            at += 1


@functools.cache
def _gif_palette() -> Image.Image:
    """A fixed palette for every GIF frame: each drawing colour blended into the white background.

    Anti-aliased edges fall on these blends, so mapping to the palette is exact enough and much
    faster than an adaptive palette per frame.
    """
    bases = [to_rgb(FOLLOWER_COLOUR), to_rgb(LEADER_COLOUR), (0.0, 0.0, 0.0), to_rgb(TRACK_COLOUR)]
    blends = [
        tuple(round(255 * (c * (1 - t) + t)) for c in base)
        for base in bases
        for t in np.linspace(0.0, 1.0, 16)[:-1]
    ]
    colours = [(255, 255, 255), *blends]
    palette = Image.new("P", (1, 1))
    colours += [colours[0]] * (256 - len(colours))
    palette.putpalette([channel for colour in colours for channel in colour])
    return palette


def ffmpeg_available() -> bool:
    return shutil.which("ffmpeg") is not None


def _views(ds: xr.Dataset, max_frames: int, view: str) -> tuple[np.ndarray, np.ndarray]:
    """Per frame, the centre and half-width of the square view."""
    centres, radii = [], []
    for _, positions, _, _ in _animation_frames(ds, max_frames):
        centres.append(positions.mean(axis=0))
        radii.append(_view_radius(positions))
    centre = np.array(centres)
    radius = np.array(radii)
    if view == "fixed":
        # One frame for the whole run: the flock's drift and growth show.
        low = (centre - radius[:, None]).min(axis=0)
        high = (centre + radius[:, None]).max(axis=0)
        mid, half = _square_limits(low, high, pad=0.0)
        return np.tile(mid, (len(radius), 1)), np.full(len(radius), half)
    # The camera follows the flock's spread, smoothed so that it does not jitter, but never
    # lags so far behind a fast flock that the birds leave the window.
    smooth_radius = np.maximum(_smoothed(radius, 9), radius * 0.8)
    smooth_centre = np.stack([_smoothed(c, 5) for c in centre.T], axis=-1)
    lag = smooth_centre - centre
    limit = 0.2 * smooth_radius[:, None]
    return centre + np.clip(lag, -limit, limit), smooth_radius


class _MemoisedMathText:
    """A mathtext parser that keeps every result: Matplotlib's own cache holds 50, fewer than
    the tick labels (mathtext, for the ×10^k offset) a moving view shows over an animation."""

    def __init__(self, parser: Any) -> None:
        self.parser = parser
        self.results: dict[tuple[Any, ...], Any] = {}

    def parse(self, s: str, dpi: float = 72, prop: Any = None, **options: Any) -> Any:
        key = (s, dpi, hash(prop), str(prop), tuple(sorted(options.items())))
        result = self.results.get(key)
        if result is None:
            result = self.results[key] = self.parser.parse(s, dpi, prop, **options)
        return result


class _GlyphCachingRenderer(RendererAgg):
    """An Agg renderer that draws the same pixels but shapes each string once and rasterises
    each glyph once per sub-pixel phase.

    An animation draws the same few dozen strings (tick labels, legend, parameters) on every
    frame, and text is most of Matplotlib's cost per frame: FreeType renders one glyph at a
    time. A glyph moved by whole pixels has the same bitmap, so the bitmap is kept per glyph,
    size, angle and position modulo one pixel (in FreeType's 1/64 units).
    """

    def __init__(self, width: float, height: float, dpi: float) -> None:
        super().__init__(width, height, dpi)
        self.mathtext_parser = _MemoisedMathText(self.mathtext_parser)
        self._layouts: dict[tuple[Any, ...], list[tuple[Any, int, float, float]]] = {}
        self._glyphs: dict[tuple[Any, ...], tuple[np.ndarray, int, int]] = {}

    def draw_text(self, gc: Any, x: float, y: float, s: str, prop: Any, angle: float,
                  ismath: Any = False, mtext: Any = None) -> None:
        if ismath:
            super().draw_text(gc, x, y, s, prop, angle, ismath, mtext)
            return
        from matplotlib.backends.backend_agg import get_hinting_flag

        features = mtext.get_fontfeatures() if mtext is not None else None
        language = mtext.get_language() if mtext is not None else None
        features_key = tuple(features) if features is not None else None
        language_key = language if isinstance(language, (str, type(None))) else repr(language)
        key = (s, hash(prop), str(prop), features_key, language_key)
        items = self._layouts.get(key)
        if items is None:
            font = self._prepare_font(prop)
            items = [(item.ft_object, item.glyph_index, item.x, item.y) for item in
                     font._layout(s, flags=get_hinting_flag(), features=features, language=language)]
            self._layouts[key] = items
        size = prop.get_size_in_points()
        self._draw_text_glyphs_and_boxes(
            gc, x, y, angle, ((ft, size, index, 0, 1, dx, dy) for ft, index, dx, dy in items), [])

    def _draw_text_glyphs_and_boxes(self, gc: Any, x: float, y: float, angle: float,
                                    glyphs: Any, boxes: Any) -> None:
        from matplotlib.backends.backend_agg import get_hinting_flag
        from matplotlib.ft2font import RenderMode

        cos = math.cos(math.radians(angle))
        sin = math.sin(math.radians(angle))
        antialiased = bool(gc.get_antialiased())
        load_flags = get_hinting_flag()
        for font, size, glyph_index, slant, extend, dx, dy in glyphs:  # dy is upwards.
            # As the base class places the glyph: an origin in 1/64 pixel, y upwards.
            ox = round(0x40 * (x + dx * cos - dy * sin))
            oy = round(0x40 * (self.height - y + dx * sin + dy * cos))
            key = (id(font), font, size, glyph_index, slant, extend, angle, antialiased,
                   ox & 0x3F, oy & 0x3F)
            cached = self._glyphs.get(key)
            if cached is None:
                font.set_size(size, self.dpi)
                font._set_transform(
                    (0x10000 * np.array([[cos, -sin], [sin, cos]])
                     @ [[extend, extend * slant], [0, 1]]).round().astype(int),
                    [ox & 0x3F, oy & 0x3F])
                bitmap = font._render_glyph(
                    glyph_index, load_flags, RenderMode.NORMAL if antialiased else RenderMode.MONO)
                buffer = np.array(bitmap.buffer)
                if not antialiased:
                    buffer *= 0xff
                cached = (buffer, bitmap.left, bitmap.top)
                self._glyphs[key] = cached
            buffer, left, top = cached
            if buffer.size:
                # draw_text_image's y is downwards and the bitmap's bottom side.
                self._renderer.draw_text_image(
                    buffer, left + (ox >> 6), int(self.height) - (top + (oy >> 6)) + buffer.shape[0],
                    0, gc)
        if boxes:
            # Rules of mathtext (fraction bars and the like): few, drawn as the base class does.
            super()._draw_text_glyphs_and_boxes(gc, x, y, angle, iter(()), boxes)


def _glyph_caching_supported() -> bool:
    """Whether this Matplotlib draws text glyph by glyph as the caching renderer expects."""
    from matplotlib import ft2font

    return (hasattr(RendererAgg, "_draw_text_glyphs_and_boxes")
            and hasattr(ft2font.FT2Font, "_layout") and hasattr(ft2font.FT2Font, "_render_glyph")
            and hasattr(ft2font, "RenderMode"))


class _AnimationCanvas(FigureCanvasAgg):
    """The Agg canvas with the glyph-caching renderer, kept for every frame of one animation."""

    def get_renderer(self) -> Any:
        w, h = self.get_width_height(physical=True)
        key = w, h, self.figure.dpi
        if self._lastKey != key:
            self.renderer = _GlyphCachingRenderer(w, h, self.figure.dpi)
            self._lastKey = key  # type: ignore[assignment]
        return self.renderer


class _FrameScaleBar(Artist):
    """The animation's scale bar, at the axes' lower right: ``_add_scale_bar``'s look, laid out
    directly in pixels (the general anchored box lays itself out several times a frame, which
    made it the dearest part of a frame)."""

    def __init__(self, ax: Any) -> None:
        super().__init__()
        from matplotlib.lines import Line2D
        from matplotlib.patches import Rectangle
        from matplotlib.text import Text
        from matplotlib.transforms import IdentityTransform

        self.ax = ax
        self.length = math.nan
        self.set_zorder(5)  # over the birds, as an anchored box
        pixels = IdentityTransform()
        self.box = Rectangle((0, 0), 1, 1, transform=pixels, facecolor="white", alpha=0.8,
                             edgecolor="black", linewidth=rcParams["patch.linewidth"])
        self.line = Line2D([0, 1], [0, 0], transform=pixels, color="black", linewidth=1.0,
                           solid_capstyle="butt")
        self.label = Text(0, 0, "", transform=pixels, ha="center", va="baseline",
                          fontsize=_style().legend)
        self._label_size: tuple[str, float, float] | None = None
        for child in self.get_children():
            child.set_figure(ax.figure)

    def get_children(self) -> list[Any]:
        return [self.box, self.line, self.label]

    def set_length(self, length: float) -> None:
        self.length = length
        self.label.set_text(_length_text(length))

    def draw(self, renderer: Any) -> None:
        if not self.get_visible() or not math.isfinite(self.length):
            return
        points = renderer.points_to_pixels
        size = points(self.label.get_fontsize())
        pad, border, sep = 0.4 * size, 0.5 * size, points(3.0)
        text = self.label.get_text()
        if self._label_size is None or self._label_size[0] != text:
            extent = self.label.get_window_extent(renderer)
            _, _, descent = renderer.get_text_width_height_descent(
                text, self.label.get_fontproperties(), ismath=False)
            self._label_size = (text, extent.width, descent)
        _, label_width, descent = self._label_size
        box = self.ax.bbox
        low, high = self.ax.get_xlim()
        bar = abs(self.length * box.width / (high - low))
        width = max(bar, label_width)
        right = box.x1 - border - pad
        centre = right - width / 2
        baseline = box.y0 + border + pad + descent
        bar_y = baseline + size * 0.75 + sep
        self.label.set_position((centre, baseline))
        self.line.set_data([centre - bar / 2, centre + bar / 2], [bar_y, bar_y])
        self.box.set_bounds(right - width - pad, box.y0 + border, width + 2 * pad,
                            bar_y + pad - (box.y0 + border))
        for child in self.get_children():
            child.draw(renderer)


class AnimationFrame:
    """The figure of one animation frame: the flock, a scale bar and the role legend, with axes in
    L when ``ticks`` (a window that moves from frame to frame is better read by its scale bar).

    ``render()`` draws the frame onto ``canvas``. With ``blit`` what stays the same from frame to
    frame (the parameters, the axes' background and ticks) is drawn once and copied under each
    frame's own artists, drawn in the order a full drawing would use, so the pixels are those of
    ``canvas.draw()`` on a figure without blitting."""

    def __init__(self, attrs: Mapping[str, Any], n_birds: int, points: bool, *, ticks: bool = True,
                 blit: bool = False) -> None:
        look = _style()
        size = _size(ANIMATION_SIZE)
        self.figure = Figure(figsize=size, dpi=ANIMATION_DPI)
        canvas = _AnimationCanvas if _glyph_caching_supported() else FigureCanvasAgg
        self.canvas = canvas(self.figure)
        # Fixed margins: laying the figure out anew for every frame would cost more than drawing.
        # Without ticks the flock takes the room their labels would need.
        self.ax = self.figure.add_axes((0.15, 0.16, 0.8, 0.69) if ticks else (0.05, 0.09, 0.9, 0.76))
        self.ax.set_aspect("equal", adjustable="box")
        if ticks:
            _format_position_axes(self.ax)
        else:
            self.ax.set_xticks([])
            self.ax.set_yticks([])
        self.blit = blit
        self._background: Any = None
        self._background_key: Any = None
        self._legends: dict[tuple[str, ...], Any] = {}
        self.points = points
        self.flock = _Flock(self.ax, points)
        self.bar: Any = None
        self.bar_length = math.nan
        self.dt = _timestep(attrs)
        self.title = self.figure.suptitle("", fontsize=look.title * 10 / 11, y=0.985)
        self.figure.text(0.5, 0.905, _wrapped(parameters_line(attrs), size[0] - 0.3, look.legend),
                         ha="center", va="center", fontsize=look.legend)
        self.legend = self.figure.legend(
            handles=_role_handles(np.zeros(n_birds), points, track=False), loc="lower center",
            ncols=2, fontsize=look.legend, frameon=False, bbox_to_anchor=(0.5, 0.0),
        )

    def _changing(self) -> tuple[list[Any], list[Any]]:
        """The artists that change from frame to frame: the axes' own, in the order the axes
        draws them (by zorder, stable; the spines, drawn over the birds, must not be in the
        background), then the figure's."""
        own = [self.flock.dots, self.flock.arrows, *self.ax.spines.values(), self.bar]
        own = sorted((a for a in own if a is not None), key=lambda a: a.get_zorder())
        return own, sorted([self.title, self.legend], key=lambda a: a.get_zorder())

    def draw(self, step: int, positions: np.ndarray, velocities: np.ndarray, status: np.ndarray,
             centre: np.ndarray, half: float) -> None:
        arrow = 2 * half * ARROW_FRACTION
        self.flock.draw(positions, velocities, status, arrow)
        self.ax.set_xlim(centre[0] - half, centre[0] + half)
        self.ax.set_ylim(centre[1] - half, centre[1] + half)
        length = nice_length(2 * half)
        if self.bar is None:
            self.bar = self.ax.add_artist(_FrameScaleBar(self.ax))
        if length != self.bar_length:
            self.bar.set_length(length)
            self.bar_length = length
        if self.blit:
            for artist in itertools.chain(*self._changing()):
                artist.set_animated(True)
        leaders = int((status > 0.5).sum())
        when = f"step {step}" + (f", model time {step * self.dt:g} T" if self.dt else "")
        self.title.set_text(f"{when}: {leaders} leaders of {len(status)}")
        texts = self.legend.get_texts()
        texts[0].set_text(f"followers ({len(status) - leaders})")
        texts[1].set_text(f"leaders ({leaders})")

    def render(self) -> None:
        """Draws the current frame onto ``canvas``."""
        if not self.blit:
            self.canvas.draw()
            return
        self.ax.apply_aspect()
        # The background holds the ticks: it is drawn anew whenever they may have moved.
        key = (self.ax.get_position().bounds, self.ax.get_xlim() if self.ax.get_xticks().size else None,
               self.ax.get_ylim() if self.ax.get_yticks().size else None)
        if key != self._background_key:
            self.canvas.draw()  # the animated artists are left out
            self._background = self.canvas.copy_from_bbox(self.figure.bbox)
            self._background_key = key
            self._legends.clear()
        else:
            self.canvas.restore_region(self._background)
        renderer = self.canvas.get_renderer()
        own, figure_level = self._changing()
        for artist in own:
            artist.draw(renderer)
        for artist in figure_level:
            if artist is self.legend:
                self._draw_legend(renderer)
            else:
                artist.draw(renderer)

    def _draw_legend(self, renderer: Any) -> None:
        """The legend's counts change only now and then, and it stands alone on the figure's
        background: its pixels are kept per text and copied back (the same pixels)."""
        texts = tuple(t.get_text() for t in self.legend.get_texts())
        kept = self._legends.get(texts)
        if kept is not None:
            self.canvas.restore_region(kept)
            return
        self.legend.draw(renderer)
        area = self.legend.get_window_extent(renderer).padded(3)
        if area.overlaps(self.ax.get_window_extent(renderer).padded(3)) or \
                area.overlaps(self.title.get_window_extent(renderer).padded(3)):
            return  # not alone: drawn every time
        self._legends[texts] = self.canvas.copy_from_bbox(area)


def _gif_image(frame: AnimationFrame, step: int, positions: np.ndarray, velocities: np.ndarray,
               status: np.ndarray, centre: np.ndarray, half: float) -> Image.Image:
    frame.draw(step, positions, velocities, status, centre, half)
    frame.render()
    rgba = Image.frombuffer("RGBA", frame.canvas.get_width_height(), frame.canvas.buffer_rgba())
    return rgba.convert("RGB").quantize(palette=_gif_palette(), dither=Image.Dither.NONE)


def _progress_bar(total: int, enabled: bool, name: str) -> Any:
    from tqdm.auto import tqdm

    return tqdm(total=total, unit="frame", desc=name, dynamic_ncols=True, mininterval=0.25,
                disable=not enabled)


def save_animation(
    ds: xr.Dataset,
    path: str | os.PathLike[str],
    max_frames: int = MAX_ANIMATION_FRAMES,
    fps: int = 20,
    view: str = "follow",
    progress: bool = False,
    *,
    style: str = DEFAULT_STYLE,
) -> int:
    """Animate the recorded frames (evenly thinned to at most ``max_frames``) as GIF or, for a
    ``.mp4`` path, as MP4 through ffmpeg. ``view`` "follow" keeps the flock centred and filling
    the frame; "fixed" shows every frame in the same window, so drift and growth show.
    ``progress`` shows a progress bar of the frames; ``style`` is "paper" or "talk". Returns the
    frame count."""
    with style_context(style):
        return _save_animation(ds, path, max_frames, fps, view, progress)


def _save_animation(ds: xr.Dataset, path: str | os.PathLike[str], max_frames: int, fps: int,
                    view: str, progress: bool) -> int:
    if view not in VIEWS:
        raise ValueError(f"view must be one of {', '.join(VIEWS)}, got {view!r}")
    path = os.fspath(path)
    mp4 = path.lower().endswith(".mp4")
    if mp4 and not ffmpeg_available():
        raise RuntimeError("writing MP4 needs ffmpeg on the PATH")

    centres, halves = _views(ds, max_frames, view)
    frames = _animation_frames(ds, max_frames)
    step, positions, velocities, status = next(frames)
    points = draws_as_points(positions, 2 * float(halves.min()) * ARROW_FRACTION)
    # A window that follows the flock moves its ticks every frame: its scale bar says the size.
    # The GIF copies the unchanging parts under each frame; the MP4 writer draws whole figures.
    frame = AnimationFrame(ds.attrs, len(status), points, ticks=view == "fixed", blit=not mp4)
    every = itertools.chain([(step, positions, velocities, status)], frames)
    bar = _progress_bar(len(halves), progress, os.path.basename(path))

    if mp4:
        from matplotlib.animation import FFMpegWriter

        writer = FFMpegWriter(fps=fps)
        # ffmpeg writes to a name of its own (with the extension it reads the format from),
        # renamed over the target once the movie is whole.
        with bar, atomic_file_name(path) as partial, \
                writer.saving(frame.figure, os.fspath(partial), ANIMATION_DPI):
            for i, (step, positions, velocities, status) in enumerate(every):
                frame.draw(step, positions, velocities, status, centres[i], float(halves[i]))
                writer.grab_frame()
                bar.update()
        return len(halves)

    images = []
    with bar:
        for i, (step, positions, velocities, status) in enumerate(every):
            images.append(_gif_image(frame, step, positions, velocities, status, centres[i],
                                     float(halves[i])))
            bar.update()
    # The frames already share one fixed palette: Pillow's palette optimisation would only re-map
    # every frame (a third of the writing time) to save a few per cent of the file.
    write_atomically(path, lambda handle: images[0].save(
        handle, format="GIF", save_all=True, append_images=images[1:], duration=int(1000 / fps),
        loop=0, optimize=False))
    return len(halves)


def _is_geometric(values: np.ndarray) -> bool:
    """Whether grid values are positive and evenly spaced in their logarithm (at least three)."""
    if len(values) < 3 or not np.all(values > 0):
        return False
    steps = np.diff(np.log(np.sort(values)))
    return bool(np.all(steps > 0) and np.allclose(steps, steps.mean(), rtol=1e-3))


# Panels of the sweep summary: the time mean of every observable, and the leader turns.
def _sweep_panels() -> list[tuple[str, str]]:
    # Two short lines: a rotated label longer than its panel would run into the title.
    panels = [(f"{name}_mean", textwrap.fill(f"time mean of {observable_label(name)}", 26))
              for name in OBSERVABLES]
    panels.append(("correlation_length_mean",
                   textwrap.fill(f"time mean of {observable_label('correlation_length')}", 26)))
    panels.append(("xi_over_gyration_radius_final",
                   textwrap.fill("final ξ / radius of gyration, largest group", 26)))
    panels.append(("leader_turns", "leader turns after burn-in"))
    return panels


def _field_value(name: str, value: Any) -> str:
    return f"{FIELD_LABELS[name]} ({name}) = {value:g}"


def sweep_figure(dataset: xr.Dataset, *, style: str = DEFAULT_STYLE) -> Figure:
    """Mean ± standard deviation over seeds of every summary of a sweep against its grid.

    The first grid field is the x axis (logarithmic when its values are geometric) and every
    combination of the others is one line; failed and missing runs are left out.
    """
    with style_context(style):
        return _sweep_figure(dataset)


def _sweep_figure(dataset: xr.Dataset) -> Figure:
    look = _style()
    grid_dims = [str(dim) for dim in dataset[f"{OBSERVABLES[0]}_mean"].dims if dim != "seed"]
    ok = dataset["status"] == "ok"
    panels = _sweep_panels()
    columns = 4
    rows = math.ceil(len(panels) / columns)
    figure = Figure(figsize=_size(SWEEP_SIZE), dpi=SWEEP_DPI, layout="constrained")
    FigureCanvasAgg(figure)
    axes = figure.subplots(rows, columns, squeeze=False).ravel()
    for ax in axes[len(panels):]:
        ax.set_visible(False)
    handles: list[Any] = []
    for ax, (name, label) in zip(axes, panels):
        values = dataset[name].where(ok).astype(float)
        mean, spread = values.mean("seed"), values.std("seed")
        if not grid_dims:
            ax.errorbar([0], [float(mean)], yerr=[float(spread)], fmt="o", capsize=4)
            ax.set_xticks([0], ["all runs"])
        else:
            x_dim, line_dims = grid_dims[0], grid_dims[1:]
            x = np.asarray(dataset[x_dim].values, dtype=float)
            combos = list(itertools.product(*(range(dataset.sizes[d]) for d in line_dims)))
            colours = _colours(len(combos))
            lines = []
            for colour, combo in zip(colours, combos):
                where = dict(zip(line_dims, combo))
                m = np.asarray(mean.isel(where).values)
                s = np.asarray(spread.isel(where).values)
                tag = ", ".join(_field_value(d, dataset[d].values[i]) for d, i in where.items())
                (line,) = ax.plot(x, m, "o-", color=colour, label=tag or "mean",
                                  markersize=look.marker + 1, linewidth=look.line)
                ax.fill_between(x, m - s, m + s, color=colour, alpha=0.2, linewidth=0)
                lines.append(line)
            if _is_geometric(x):
                ax.set_xscale("log")
            if len(x) <= 8:
                # Ticks at the grid values themselves, the only places with data.
                ax.minorticks_off()
                ax.set_xticks(x, [f"{value:g}" for value in x])
                if len(x) > 5:
                    ax.tick_params(axis="x", labelrotation=45)
            ax.set_xlabel(field_label(x_dim), fontsize=look.label)
            if line_dims and not handles:
                handles = lines
        ax.set_ylabel(label, fontsize=look.label)
        ax.tick_params(labelsize=look.tick)
        ax.grid(alpha=0.3)
    if handles and len(handles) <= 12:
        # One legend for all panels, outside them: the lines are the same in every panel.
        # As many columns as fit across the figure (0.62 em per character, plus the marker).
        widest = max(len(h.get_label()) for h in handles) * 0.62 * look.legend + 5 * look.legend
        columns = max(1, min(len(handles), int(figure.get_figwidth() * 72 / widest)))
        figure.legend(handles=handles, loc="outside lower center", ncols=columns,
                      fontsize=look.legend, frameon=False)
    seeds = dataset.sizes["seed"]
    failed = int(np.count_nonzero(dataset["status"].values != "ok"))
    head = (
        f"mean ± s.d. over {seeds} seeds, {dataset.attrs['steps']} steps, "
        f"burn-in {dataset.attrs['burn_in']}, sampled every {dataset.attrs['record_every']} steps"
    )
    if failed:
        head += f"; {failed} runs failed or missing, left out"
    line = parameters_line(dataset.attrs, skip=tuple(grid_dims))
    figure.suptitle(head + "\n" + _wrapped(line, figure.get_figwidth() - 0.4, look.title),
                    fontsize=look.title)
    return figure


def save_sweep_figure(dataset: xr.Dataset, directory: str | os.PathLike[str], *,
                      style: str = DEFAULT_STYLE) -> str:
    """Write the sweep's figure, ``summary.png``, into ``directory``."""
    path = os.path.join(os.fspath(directory), SUMMARY_PNG)
    with style_context(style):
        _save_png(_sweep_figure(dataset), path, SWEEP_DPI)
    return path


def _colours(count: int) -> list[Any]:
    from matplotlib import colormaps

    if count <= 10:
        return [colormaps["tab10"](i) for i in range(count)]
    return [colormaps["viridis"](i / (count - 1)) for i in range(count)]


SIZE_SERIES_SIZE = (10.0, 4.8)  # inches: one panel per size L
SIZE_SERIES_DPI = 100
_SIZE_SERIES_LABELS = {"gyration_radius": ("radius of gyration $R_g$", "R_g"),
                       "diameter": ("diameter $D$", "D")}


def size_series_figure(series: xr.Dataset, *, style: str = DEFAULT_STYLE) -> Figure:
    """ξ against the flock's size, log-log, one panel per size L of ``series`` (as
    ``murmurex_lab.size_series`` returns it): each run's mean over its cohesive frames, coloured
    by flock size, with the fitted power law (slope ± its standard error) and the line
    ξ = ratio × L."""
    with style_context(style):
        return _size_series_figure(series)


def _size_series_figure(series: xr.Dataset) -> Figure:
    for name in ("kN_BIRDS", "correlation_length", "slope", "slope_error", "prefactor",
                 "ratio", "ratio_error"):
        if name not in series:
            raise ValueError(f"series lacks {name}: give what size_series returns")
    look = _style()
    lengths = [str(v) for v in series["length"].values]
    fig = Figure(figsize=_size(SIZE_SERIES_SIZE), dpi=SIZE_SERIES_DPI, layout="constrained")
    FigureCanvasAgg(fig)
    sizes = np.asarray(series["kN_BIRDS"].values)
    distinct = sorted(set(sizes.tolist()))
    colours = dict(zip(distinct, _colours(len(distinct))))
    xi = np.asarray(series["correlation_length"].values, dtype=float)
    for k, length in enumerate(lengths):
        ax = fig.add_subplot(1, len(lengths), k + 1)
        label, symbol = _SIZE_SERIES_LABELS.get(length, (length, "L"))
        values = np.asarray(series[length].values, dtype=float)
        shown = np.isfinite(values) & np.isfinite(xi) & (values > 0) & (xi > 0)
        for n in distinct:
            mine = shown & (sizes == n)
            ax.plot(values[mine], xi[mine], "o", color=colours[n], label=f"N = {n}",
                    markersize=look.marker + 2, linestyle="none")
        fit = series.sel(length=length)
        slope, error = float(fit["slope"]), float(fit["slope_error"])
        ratio, ratio_error = float(fit["ratio"]), float(fit["ratio_error"])
        if shown.any():
            span = np.geomspace(values[shown].min() / 1.15, values[shown].max() * 1.15, 50)
            if np.isfinite(slope):
                ax.plot(span, float(fit["prefactor"]) * span ** slope, "-", color="black",
                        linewidth=look.line,
                        label=f"ξ ∝ {symbol}^({slope:.2f} ± {error:.2f})")
            if np.isfinite(ratio):
                ax.plot(span, ratio * span, "--", color="grey", linewidth=look.line,
                        label=f"ξ = ({ratio:.3f} ± {ratio_error:.3f}) {symbol}")
            ax.set_xscale("log")
            ax.set_yscale("log")
            # Plain numbers: a series spans a decade or two, where 6×10¹ reads worse than 60.
            plain = FuncFormatter(lambda value, _: f"{value:g}")
            for axis in (ax.xaxis, ax.yaxis):
                axis.set_major_formatter(plain)
                axis.set_minor_formatter(plain)
        ax.set_xlabel(label, fontsize=look.label)
        ax.set_ylabel("correlation length ξ", fontsize=look.label)
        ax.tick_params(labelsize=look.tick, which="both")
        ax.grid(alpha=0.3, which="both")
        ax.legend(fontsize=look.legend, frameon=False)
    runs = series.sizes.get("run", 0)
    attrs = series.attrs
    head = (f"{plural(runs, 'run')} at density {attrs.get('density', float('nan')):g}, "
            f"cohesive frames (largest group ≥ {attrs.get('cohesion', float('nan')):g}) after "
            f"burn-in {attrs.get('burn_in', '?')} of {attrs.get('steps', '?')} steps")
    fig.suptitle(head, fontsize=look.title)
    return fig
