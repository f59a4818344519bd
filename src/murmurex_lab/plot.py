"""Pictures of a recorded run: a summary figure and an animation of the recorded frames.

Figures are built on ``matplotlib.figure.Figure`` with the Agg canvas, never through pyplot, so
nothing here needs a display or changes the caller's matplotlib backend.
"""

from __future__ import annotations

import contextlib
import itertools
import os
import shutil
from collections.abc import Iterator
from typing import Any

import numpy as np
import xarray as xr
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import to_rgb, to_rgba
from matplotlib.figure import Figure
from PIL import Image

from .observables import OBSERVABLES, observe_arrays

FOLLOWER_COLOUR = "#3b6ea8"
LEADER_COLOUR = "#d62728"
TRACK_COLOUR = "#9a9a9a"

SUMMARY_SIZE = (12.0, 6.0)  # inches
SUMMARY_DPI = 100
ANIMATION_SIZE = (6.0, 6.0)
ANIMATION_DPI = 80
MAX_ANIMATION_FRAMES = 250

_FOLLOWER_RGBA = np.array(to_rgba(FOLLOWER_COLOUR))
_LEADER_RGBA = np.array(to_rgba(LEADER_COLOUR))

# Frames read from a store at a time: whole chunks stay cheap to decode, memory stays bounded.
_READ_BLOCK = 256


def _blocks(ds: xr.Dataset, names: tuple[str, ...], times: np.ndarray | None = None) -> Iterator[
    dict[str, np.ndarray]
]:
    """Yield the given variables as NumPy arrays, a block of records at a time."""
    indices = np.arange(ds.sizes["time"]) if times is None else times
    for start in range(0, len(indices), _READ_BLOCK):
        part = ds[list(names)].isel(time=indices[start : start + _READ_BLOCK])
        yield {name: np.asarray(part[name].values) for name in names}


def observables_over_time(ds: xr.Dataset) -> dict[str, np.ndarray]:
    """The recorded observables of ``ds``, computed from its frames when they were not recorded."""
    if all(name in ds for name in OBSERVABLES):
        return {name: np.asarray(ds[name].values) for name in OBSERVABLES}
    parts: dict[str, list[np.ndarray]] = {name: [] for name in OBSERVABLES}
    for block in _blocks(ds, ("x", "y", "vx", "vy", "status")):
        positions = np.stack([block["x"], block["y"]], axis=-1)
        velocities = np.stack([block["vx"], block["vy"]], axis=-1)
        for name, values in observe_arrays(positions, velocities, block["status"]).items():
            parts[name].append(np.atleast_1d(values))
    return {name: np.concatenate(values) for name, values in parts.items()}


def _centres(ds: xr.Dataset) -> np.ndarray:
    parts = [np.stack([b["x"].mean(axis=1), b["y"].mean(axis=1)], axis=-1) for b in _blocks(ds, ("x", "y"))]
    return np.concatenate(parts)


def _headings(velocities: np.ndarray, status: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Unit headings, role colours, and the mask of resting birds (no heading: drawn as dots)."""
    speed = np.hypot(velocities[:, 0], velocities[:, 1])
    heading = np.zeros_like(velocities)
    np.divide(velocities, speed[:, None], out=heading, where=speed[:, None] > 0)
    colours = np.where((status > 0.5)[:, None], _LEADER_RGBA, _FOLLOWER_RGBA)
    return heading, colours, speed == 0


def _draw_flock(
    ax: Any, positions: np.ndarray, velocities: np.ndarray, status: np.ndarray, arrow: float
) -> tuple[Any, Any]:
    """Arrows of equal length ``arrow`` along each bird's heading, coloured by role."""
    heading, colours, resting = _headings(velocities, status)
    arrows = ax.quiver(
        positions[:, 0],
        positions[:, 1],
        heading[:, 0] * arrow,
        heading[:, 1] * arrow,
        color=colours,
        angles="xy",
        scale_units="xy",
        scale=1.0,
        width=0.004,
        headwidth=4.0,
        headlength=4.5,
        headaxislength=4.0,
        pivot="middle",
    )
    dots = ax.scatter(
        positions[resting, 0], positions[resting, 1], s=6, c=colours[resting], linewidths=0
    )
    return arrows, dots


def _view_radius(positions: np.ndarray) -> float:
    centred = positions - positions.mean(axis=0)
    distances = np.hypot(centred[:, 0], centred[:, 1])
    return float(max(np.percentile(distances, 98) * 1.25, 1.0))


def _role_legend(ax: Any, status: np.ndarray) -> None:
    from matplotlib.lines import Line2D

    leaders = int((status > 0.5).sum())
    handles = [
        Line2D([], [], color=FOLLOWER_COLOUR, marker=">", linestyle="", label=f"followers ({len(status) - leaders})"),
        Line2D([], [], color=LEADER_COLOUR, marker=">", linestyle="", label=f"leaders ({leaders})"),
        Line2D([], [], color=TRACK_COLOUR, linewidth=1.0, label="centre of mass, past"),
    ]
    ax.legend(handles=handles, loc="upper right", fontsize=8, framealpha=0.85)


def summary_figure(ds: xr.Dataset) -> Figure:
    """Final snapshot (arrows coloured by role, with the centre-of-mass track) beside the observables over time."""
    fig = Figure(figsize=SUMMARY_SIZE, dpi=SUMMARY_DPI)
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(4, 2, width_ratios=(1.0, 1.15), hspace=0.12, wspace=0.22,
                            left=0.05, right=0.97, top=0.92, bottom=0.08)

    last = ds.isel(time=-1)
    positions = np.stack([last["x"].values, last["y"].values], axis=-1)
    velocities = np.stack([last["vx"].values, last["vy"].values], axis=-1)
    status = np.asarray(last["status"].values)
    step = int(last["time"].values)

    ax = fig.add_subplot(grid[:, 0])
    radius = _view_radius(positions)
    centre = positions.mean(axis=0)
    track = _centres(ds)
    ax.plot(track[:, 0], track[:, 1], color=TRACK_COLOUR, linewidth=1.0, zorder=0)
    _draw_flock(ax, positions, velocities, status, arrow=radius * 0.05)
    ax.set_xlim(centre[0] - radius, centre[0] + radius)
    ax.set_ylim(centre[1] - radius, centre[1] + radius)
    ax.set_aspect("equal")
    ax.set_title(f"step {step}: {len(status)} birds", fontsize=11)
    ax.set_xlabel("x")
    ax.set_ylabel("y")
    _role_legend(ax, status)

    values = observables_over_time(ds)
    times = np.asarray(ds["time"].values)
    panels = [
        (("polarization", "milling"), "order", (0.0, 1.02)),
        (("leader_fraction",), "leader fraction", None),
        (("nn_distance",), "nearest-neighbour\ndistance", None),
        (("gyration_radius",), "radius of\ngyration", None),
    ]
    colours = {"polarization": "#1f77b4", "milling": "#ff7f0e", "leader_fraction": LEADER_COLOUR,
               "nn_distance": "#2ca02c", "gyration_radius": "#9467bd"}
    first = None
    for row, (names, label, limits) in enumerate(panels):
        panel = fig.add_subplot(grid[row, 1], sharex=first)
        first = first or panel
        for name in names:
            panel.plot(times, values[name], color=colours[name], linewidth=1.2, label=name)
        panel.set_ylabel(label, fontsize=9)
        panel.tick_params(labelsize=8)
        panel.grid(True, alpha=0.3)
        if limits is not None:
            panel.set_ylim(*limits)
        if len(names) > 1:
            panel.legend(loc="lower right", fontsize=8, ncols=len(names))
        if row < len(panels) - 1:
            panel.tick_params(labelbottom=False)
    panel.set_xlabel("step")
    seed = ds.attrs.get("seed")
    fig.suptitle(
        f"murmurex flock: {len(status)} birds, {step} steps" + (f", seed {seed}" if seed is not None else ""),
        fontsize=13,
    )
    return fig


def save_summary(ds: xr.Dataset, path: str | os.PathLike[str]) -> None:
    """Write the summary figure of ``ds`` as a PNG of SUMMARY_SIZE × SUMMARY_DPI pixels."""
    summary_figure(ds).savefig(os.fspath(path), dpi=SUMMARY_DPI, format="png")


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
    for block in _blocks(ds, ("x", "y", "vx", "vy", "status"), indices):
        for k in range(len(block["x"])):
            positions = np.stack([block["x"][k], block["y"][k]], axis=-1)
            velocities = np.stack([block["vx"][k], block["vy"][k]], axis=-1)
            yield int(times[at]), positions, velocities, block["status"][k]
            at += 1


def _gif_palette() -> Image.Image:
    """A fixed palette for every GIF frame: each drawing colour blended into the white background.

    Anti-aliased edges fall on these blends, so mapping to the palette is exact enough and much
    faster than an adaptive palette per frame.
    """
    bases = [to_rgb(FOLLOWER_COLOUR), to_rgb(LEADER_COLOUR), (0.0, 0.0, 0.0)]
    blends = [
        tuple(round(255 * (c * (1 - t) + t)) for c in base)
        for base in bases
        for t in np.linspace(0.0, 1.0, 17)[:-1]
    ]
    colours = [(255, 255, 255), *blends]
    palette = Image.new("P", (1, 1))
    colours += [colours[0]] * (256 - len(colours))
    palette.putpalette([channel for colour in colours for channel in colour])
    return palette


def ffmpeg_available() -> bool:
    return shutil.which("ffmpeg") is not None


def save_animation(
    ds: xr.Dataset, path: str | os.PathLike[str], max_frames: int = MAX_ANIMATION_FRAMES, fps: int = 20
) -> int:
    """Animate the recorded frames (evenly thinned to at most ``max_frames``) as GIF or, for a
    ``.mp4`` path, as MP4 through ffmpeg. The view follows the flock. Returns the frame count."""
    path = os.fspath(path)
    mp4 = path.lower().endswith(".mp4")
    if mp4 and not ffmpeg_available():
        raise RuntimeError("writing MP4 needs ffmpeg on the PATH")

    # The zoom follows the flock's spread, smoothed so the camera does not jitter.
    radii = []
    centres = []
    for _, positions, _, _ in _animation_frames(ds, max_frames):
        centres.append(positions.mean(axis=0))
        radii.append(_view_radius(positions))
    radius = _smoothed(np.array(radii), 9)
    centre = np.stack([_smoothed(c, 5) for c in np.array(centres).T], axis=-1)

    fig = Figure(figsize=ANIMATION_SIZE, dpi=ANIMATION_DPI)
    canvas = FigureCanvasAgg(fig)
    ax = fig.add_axes((0.02, 0.02, 0.96, 0.91))
    ax.set_aspect("equal")
    # Tick labels would be re-laid out on every frame for nothing: the view moves with the flock.
    ax.set_xticks([])
    ax.set_yticks([])
    title = ax.set_title("", fontsize=11)

    frames = _animation_frames(ds, max_frames)
    step, positions, velocities, status = next(frames)
    arrows, dots = _draw_flock(ax, positions, velocities, status, arrow=float(radius[0]) * 0.05)

    writer: Any = None
    images: list[Any] = []
    palette = _gif_palette()
    if mp4:
        from matplotlib.animation import FFMpegWriter

        writer = FFMpegWriter(fps=fps)
        context: Any = writer.saving(fig, path, ANIMATION_DPI)
    else:
        context = contextlib.nullcontext()
    with context:
        for i, (step, positions, velocities, status) in enumerate(
            itertools.chain([(step, positions, velocities, status)], frames)
        ):
            r = float(radius[i])
            heading, colours, resting = _headings(velocities, status)
            arrows.set_offsets(positions)
            arrows.set_UVC(heading[:, 0] * r * 0.05, heading[:, 1] * r * 0.05)
            arrows.set_color(colours)
            dots.set_offsets(positions[resting].reshape(-1, 2))
            dots.set_color(colours[resting])
            ax.set_xlim(centre[i, 0] - r, centre[i, 0] + r)
            ax.set_ylim(centre[i, 1] - r, centre[i, 1] + r)
            title.set_text(f"step {step}    leaders {int((status > 0.5).sum())} of {len(status)}")
            if writer is not None:
                writer.grab_frame()
            else:
                canvas.draw()
                rgb = Image.frombuffer("RGBA", canvas.get_width_height(), canvas.buffer_rgba())
                images.append(rgb.convert("RGB").quantize(palette=palette, dither=Image.Dither.NONE))
    if not mp4:
        images[0].save(path, save_all=True, append_images=images[1:], duration=int(1000 / fps), loop=0)
    return len(radius)
