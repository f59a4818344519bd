"""C(r) and ξ over the frames of a recorded run: common bins, means and standard errors."""

from collections.abc import Callable

import numpy as np
import pytest
import xarray as xr

from murmurex_lab import correlation_over_frames
from murmurex_lab._native import BIN_WIDTH_FACTOR
from murmurex_lab.core.observables import diameter

from planted import BESSEL_J0_FIRST_ZERO, bessel_field


def frames(make_recorded: Callable[..., xr.Dataset], points: list[np.ndarray],
           velocities: list[np.ndarray], time: list[int] | None = None) -> xr.Dataset:
    p, v = np.stack(points), np.stack(velocities)
    return make_recorded(p[..., 0], p[..., 1], v[..., 0], v[..., 1], time=time)


def scatter(n: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).uniform(0.0, np.sqrt(n), (n, 2))


def test_the_length_of_each_frame_is_averaged_with_its_standard_error(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    # Three frames with planted lengths 3, 4 and 5.
    lengths = [3.0, 4.0, 5.0]
    points = [scatter(1200, seed) for seed in range(3)]
    ds = frames(make_recorded, points,
                [bessel_field(p, BESSEL_J0_FIRST_ZERO / xi, 7 + k, modes=300) for k, (p, xi) in
                 enumerate(zip(points, lengths))], time=[0, 40, 80])
    out = correlation_over_frames(ds, bins=np.linspace(0, 15, 61))
    np.testing.assert_allclose(out.xi_frame, lengths, rtol=0.05)
    assert int(out.frames) == int(out.xi_frames) == 3
    assert float(out.xi) == pytest.approx(4.0, rel=0.05)
    assert float(out.xi_error) == pytest.approx(1.0 / np.sqrt(3.0), rel=0.2)
    assert out.time.values.tolist() == [0, 40, 80]
    assert "independent" in out.attrs["note"] and "stride" in out.attrs["note"]


def test_identical_frames_have_no_spread(make_recorded: Callable[..., xr.Dataset]) -> None:
    p = scatter(400, 1)
    v = bessel_field(p, 0.8, 2, modes=300)
    out = correlation_over_frames(frames(make_recorded, [p] * 4, [v] * 4), bins=12)
    well = out.C_frames.values == 4
    assert well.any() and np.all(out.C_error.values[well] == 0.0)
    assert float(out.xi_error) == 0.0
    assert np.all(out.pairs.values % 4 == 0)


def test_common_bins_follow_the_median_spacing_and_reach_the_widest_frame(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    # Square lattices 1, 2 and 3 apart: the median of their nearest distances is 2.
    grid = np.stack(np.meshgrid(np.arange(8.0), np.arange(8.0)), axis=-1).reshape(-1, 2)
    points = [a * grid for a in (1.0, 3.0, 2.0)]
    v = np.random.default_rng(0).normal(size=grid.shape)
    out = correlation_over_frames(frames(make_recorded, points, [v] * 3), method="pairs")
    width = 2.0 * BIN_WIDTH_FACTOR
    assert float(out.r_upper[0]) == pytest.approx(width)
    assert float(out.r_upper[-1]) >= diameter(points[1]) > float(out.r_upper[-1]) - width


@pytest.mark.parametrize(("frames_arg", "stride", "steps"), [
    (None, 2, [0, 20, 40]),
    ([5, 1], 1, [10, 50]),
    (slice(1, None), 2, [10, 30, 50]),
    ([-1], 1, [50]),
])
def test_frames_and_stride_choose_the_records(make_recorded: Callable[..., xr.Dataset],
                                              frames_arg: object, stride: int,
                                              steps: list[int]) -> None:
    points = [scatter(60, seed) for seed in range(6)]
    ds = frames(make_recorded, points, [bessel_field(p, 1.0, 3, modes=300) for p in points],
                time=[0, 10, 20, 30, 40, 50])
    out = correlation_over_frames(ds, bins=5, frames=frames_arg, stride=stride)  # type: ignore[arg-type]
    assert out.time.values.tolist() == steps and int(out.frames) == len(steps)


@pytest.mark.parametrize(("edit", "kwargs", "error", "message"), [
    (None, {"stride": 0}, ValueError, "stride"),
    (None, {"frames": [0, 9]}, ValueError, "frames"),
    (None, {"frames": [0.5]}, TypeError, "frames"),
    (None, {"frames": slice(3, 3)}, ValueError, "at least one frame"),
    (None, {"groups": np.zeros((3, 5), dtype=np.int64)}, ValueError, "labels"),
    (None, {"modes": "rigid"}, ValueError, "modes"),
    (None, {"bins": 0}, ValueError, "bins"),
    (lambda ds: ds.transpose("bird", "time"), {}, ValueError, "transpose"),
    (lambda ds: ds.drop_vars("vy"), {}, ValueError, "missing vy"),
    (lambda ds: ds.where(ds.time != 1), {}, ValueError, "finite x"),
])
def test_bad_input_is_refused_in_one_line(
        make_recorded: Callable[..., xr.Dataset], edit: Callable[[xr.Dataset], xr.Dataset] | None,
        kwargs: dict[str, object], error: type[Exception], message: str) -> None:
    points = [scatter(30, seed) for seed in range(2)]
    ds = frames(make_recorded, points, [np.ones((30, 2))] * 2)
    with pytest.raises(error, match=message) as caught:
        correlation_over_frames(ds if edit is None else edit(ds), **kwargs)  # type: ignore[arg-type]
    assert "\n" not in str(caught.value)
