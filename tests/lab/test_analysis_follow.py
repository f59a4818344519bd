"""Directional correlation delays: who follows whom, after how long, and who is ahead."""

from collections.abc import Callable

import numpy as np
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import follow_network


def walk(rng: np.random.Generator, records: int) -> np.ndarray:
    return np.cumsum(rng.normal(scale=0.3, size=records))


def planted(make_recorded: Callable[..., xr.Dataset], copies: dict[int, tuple[int, float]],
            birds: int, records: int = 400, spacing: int = 1, seed: int = 0,
            far: tuple[int, ...] = ()) -> xr.Dataset:
    """Birds side by side, each wandering on its own unless ``copies[b] = (a, lag)`` makes b fly
    the heading bird a had ``lag`` records earlier (a fraction interpolates between records);
    birds in ``far`` sit far off."""
    rng = np.random.default_rng(seed)
    margin = 64
    heading = np.stack([walk(rng, records + margin) for _ in range(birds)], axis=1)
    for b, (a, lag) in sorted(copies.items(), key=lambda item: item[1][1]):
        times = np.arange(records + margin) - lag
        heading[:, b] = np.interp(times, np.arange(records + margin), heading[:, a])
    heading = heading[margin:]
    x = np.tile(np.arange(birds, dtype=np.float64), (records, 1))
    x[:, list(far)] += 500.0
    return make_recorded(x, np.zeros_like(x), np.cos(heading), np.sin(heading),
                         time=np.arange(records) * spacing, record_every=spacing)


def copied_pair(make_recorded: Callable[..., xr.Dataset], tau: float, records: int = 400,
                spacing: int = 1, seed: int = 0) -> xr.Dataset:
    """Bird 0 wanders; bird 1, beside it, flies the heading bird 0 had ``tau`` records ago;
    bird 2, far off, wanders on its own."""
    return planted(make_recorded, {1: (0, tau)}, 3, records, spacing, seed, far=(2,))


@pytest.mark.parametrize(("tau", "spacing", "max_lag"), [
    (1, 1, 10), (3, 1, 10), (7, 1, 10), (2, 5, 10),
    # Peaks beyond the first window: it widens rather than dropping the pair.
    (10, 1, 10), (15, 1, 10), (13, 1, None), (20, 2, None),
])
def test_a_copied_heading_gives_its_delay_and_direction(
        make_recorded: Callable[..., xr.Dataset], tau: int, spacing: int,
        max_lag: int | None) -> None:
    net = follow_network(copied_pair(make_recorded, tau, spacing=spacing), max_lag=max_lag,
                         radius=5.0)
    assert net.sizes["pair"] == 1
    assert (int(net.i[0]), int(net.j[0])) == (0, 1)
    assert int(net.lag_star[0]) == tau * spacing
    assert float(net.delay_fine[0]) == pytest.approx(tau * spacing, abs=0.5 * spacing)
    assert not bool(net.unresolved[0]) and float(net.p_value[0]) <= net.attrs["alpha"]
    assert bool(net.edge[0]) and (int(net.leader[0]), int(net.follower[0])) == (0, 1)
    assert float(net.peak[0]) == pytest.approx(1.0)
    assert net.followers.values.tolist() == [1, 0, 0]
    assert net.follows.values.tolist() == [0, 1, 0]
    assert float(net.mean_delay[0]) == tau * spacing
    assert int(net["rank"][0]) == 1 and net.partners.values.tolist() == [1, 1, 0]
    # The window chosen is the one the pair's peak needed, and holds it inside.
    assert tau < net.attrs["max_lag"] == int(net.lag_window[0]) // spacing
    assert net.lag.values.max() == net.attrs["max_lag"] * spacing


@pytest.mark.parametrize(("records", "max_lag", "tau"), [
    (400, 10, 40),   # beyond the widest window, W // 16 = 25 records
    (160, 10, 12),   # W // 16 = 10: no room to widen at all
    (400, None, 60),
])
def test_a_peak_left_on_the_border_is_unresolved_not_dropped(
        make_recorded: Callable[..., xr.Dataset], records: int, max_lag: int | None,
        tau: int) -> None:
    net = follow_network(copied_pair(make_recorded, tau, records=records), max_lag=max_lag,
                         radius=5.0)
    assert net.sizes["pair"] == 1
    assert bool(net.unresolved[0])
    assert abs(int(net.lag_star[0])) == int(net.lag_window[0]) == net.attrs["lag_limit"]
    assert not bool(net.edge[0]) and int(net.leader[0]) == -1
    assert net.partners.values.tolist() == [0, 0, 0] and np.isnan(net.score.values).all()


@pytest.mark.parametrize(("lead", "forward"), [(0.4, True), (0.4, False), (0.3, True)])
def test_a_lead_under_a_record_keeps_its_direction(
        make_recorded: Callable[..., xr.Dataset], lead: float, forward: bool) -> None:
    # The heading of the bird behind interpolates the one ahead a fraction of a record earlier.
    ahead, behind = (0, 1) if forward else (1, 0)
    net = follow_network(planted(make_recorded, {behind: (ahead, lead)}, 2), radius=5.0)
    assert int(net.lag_star[0]) == 0
    sign = 1 if forward else -1
    assert sign * float(net.delay_fine[0]) == pytest.approx(lead, abs=0.15)


def test_reversing_time_reverses_the_edge(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = copied_pair(make_recorded, 4)
    backwards = ds.isel(time=slice(None, None, -1)).assign_coords(time=ds.time.values)
    forward, reverse = follow_network(ds, radius=5.0), follow_network(backwards, radius=5.0)
    assert int(forward.lag_star[0]) == 4 and int(reverse.lag_star[0]) == -4
    assert float(reverse.delay_fine[0]) == pytest.approx(-float(forward.delay_fine[0]))
    assert (int(reverse.leader[0]), int(reverse.follower[0])) == (1, 0)
    np.testing.assert_allclose(reverse.correlation[0], forward.correlation[0][::-1])


def test_the_correlation_is_the_average_over_the_window(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = copied_pair(make_recorded, 3, records=120)
    net = follow_network(ds, radius=5.0, max_lag=5)
    u = np.stack([ds.vx.values, ds.vy.values], axis=-1)
    for tau in (-5, 0, 2, 5):
        a = u[max(0, -tau): 120 - max(0, tau), 0]
        b = u[max(0, tau): 120 - max(0, -tau), 1]
        assert float(net.correlation[0].sel(lag=tau)) == pytest.approx(
            float(np.mean(np.sum(a * b, axis=1))), abs=1e-12)


def test_window_and_the_final_off_grid_record(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = copied_pair(make_recorded, 2, records=300, spacing=3)
    # A run's last record sits off the record grid; it is left out, not read at a short lag.
    shifted = ds.assign_coords(time=np.concatenate([ds.time.values[:-1], [ds.time.values[-2] + 1]]))
    net = follow_network(shifted, radius=5.0)
    assert net.attrs["last_step"] == int(ds.time.values[-2])
    assert int(net.lag_star[0]) == 6
    part = follow_network(ds, radius=5.0, start=100, window=50, max_lag=5)
    assert (part.attrs["first_step"], part.attrs["last_step"]) == (300, 447)


@pytest.mark.parametrize(("records", "read"), [(400, 400), (401, 400), (1301, 1296)])
def test_the_significance_test_reads_the_most_records_with_a_fast_transform(
        make_recorded: Callable[..., xr.Dataset], records: int, read: int) -> None:
    # 401 is prime and 1301 = 1296 + 5 records: their transforms would be slow.
    net = follow_network(copied_pair(make_recorded, 3, records=records), radius=5.0)
    assert net.attrs["test_records"] == read
    assert float(net.p_value[0]) <= net.attrs["alpha"] and bool(net.edge[0])


def test_a_chain_of_followers_is_ordered_by_its_lags(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    # 0 → 1 → 2 → 3, each 4 records behind the bird before it.
    net = follow_network(planted(make_recorded, {1: (0, 4), 2: (1, 4), 3: (2, 4)}, 4),
                         radius=10.0)
    lags = {(int(a), int(b)): int(t) for a, b, t in zip(net.i, net.j, net.lag_star)}
    assert lags == {(a, b): 4 * (b - a) for a in range(4) for b in range(a + 1, 4)}
    assert net.edge.values.all()
    assert net["rank"].values.tolist() == [1, 2, 3, 4]
    score = net.score.values
    assert np.all(np.diff(score) < 0) and score[0] > 0 > score[3]


def wobbling(make_recorded: Callable[..., xr.Dataset], birds: int, copy: bool,
             records: int = 600, seed: int = 3) -> xr.Dataset:
    """Birds side by side whose headings wobble about one course (smoothed noise, a stationary
    heading), each on its own or, with ``copy``, bird b copying bird 0 b records late."""
    rng = np.random.default_rng(seed)
    kernel = np.hanning(15) / np.hanning(15).sum()
    noise = rng.normal(size=(records + 64, birds))
    heading = np.stack([np.convolve(noise[:, b], kernel, mode="valid") for b in range(birds)], 1)
    if copy:
        for b in range(1, birds):
            heading[b:, b] = heading[: len(heading) - b, 0]
    heading = 2.0 * heading[-records:]
    x = np.tile(np.arange(birds, dtype=np.float64), (records, 1))
    return make_recorded(x, np.zeros_like(x), np.cos(heading), np.sin(heading))


def test_surrogates_find_copying_birds_and_repeat(make_recorded: Callable[..., xr.Dataset]) -> None:
    copying = follow_network(wobbling(make_recorded, 8, True), radius=20.0)
    assert copying.sizes["pair"] == 28
    from_zero = copying.i.values == 0
    assert (copying.p_value.values[from_zero] <= copying.attrs["alpha"]).all()
    assert copying.edge.values[from_zero].all()
    # The same seed draws the same surrogates: the p-values repeat; another seed draws others.
    again = follow_network(wobbling(make_recorded, 8, False), radius=20.0)
    alone = follow_network(wobbling(make_recorded, 8, False), radius=20.0)
    np.testing.assert_array_equal(again.p_value.values, alone.p_value.values)
    other = follow_network(wobbling(make_recorded, 8, False), radius=20.0, seed=1)
    assert not np.array_equal(other.p_value.values, alone.p_value.values)


def _independent_headings(make_recorded: Callable[..., xr.Dataset], kind: str) -> list[xr.Dataset]:
    """Sets of birds side by side whose headings are independent of one another's."""
    def side_by_side(vx: np.ndarray, vy: np.ndarray) -> xr.Dataset:
        x = np.tile(np.arange(vx.shape[1], dtype=np.float64), (len(vx), 1))
        return make_recorded(x, np.zeros_like(x), vx, vy)

    if kind == "engine":
        # The bird with one index from each of 8 flocks of independent seeds, past the flock's
        # forming (records 700 on, as in the analyses guide).
        runs = [murmurex_lab.run(LEADING_FLOCK, seed=100 + s, steps=2000, progress=False,
                                 observables=False).isel(time=slice(700, None)) for s in range(8)]
        return [side_by_side(np.stack([r.vx.values[:, b] for r in runs], axis=1),
                              np.stack([r.vy.values[:, b] for r in runs], axis=1))
                for b in (0, 15, 30, 45)]
    sets = []
    for seed in range(10):
        rng = np.random.default_rng(seed)
        if kind == "wobbling":
            # Smoothed noise about one course: headings correlated over about 10 records.
            kernel = np.hanning(15) / np.hanning(15).sum()
            noise = rng.normal(size=(600 + 14, 8))
            heading = 2.0 * np.stack([np.convolve(noise[:, b], kernel, mode="valid")
                                      for b in range(8)], axis=1)
        else:
            heading = np.cumsum(rng.normal(scale=0.3, size=(400, 8)), axis=0)
        sets.append(side_by_side(np.cos(heading), np.sin(heading)))
    return sets


_P_VALUES: dict[str, np.ndarray] = {}


def _independent_p_values(make_recorded: Callable[..., xr.Dataset], kind: str) -> np.ndarray:
    # Computed once per kind for the rows of the table below.
    if kind not in _P_VALUES:
        _P_VALUES[kind] = np.concatenate([follow_network(ds, radius=100.0).p_value.values
                                          for ds in _independent_headings(make_recorded, kind)])
    return _P_VALUES[kind]


# Fraction of independent pairs at p <= alpha, over 280 pairs of wobbling birds and of random
# walks, and 112 of birds of independent flocks. A flock's headings are not stationary: its turns
# come in bursts as leaders rise and fall, which the surrogates spread over the window, so its
# pairs fall at small p about twice (alpha = 0.05) to five times (0.01) as often as alpha; they
# fell there a third of the time against shifted copies of j's headings.
@pytest.mark.parametrize(("kind", "alpha", "low", "high"), [
    ("wobbling", 0.05, 0.025, 0.1),
    ("wobbling", 0.01, 0.0, 0.02),
    ("random walk", 0.05, 0.025, 0.1),
    ("random walk", 0.01, 0.0, 0.02),
    ("engine", 0.05, 0.0, 0.2),
    ("engine", 0.01, 0.0, 0.08),
])
def test_independent_birds_fall_at_p_le_alpha_about_alpha_of_the_time(
        make_recorded: Callable[..., xr.Dataset], kind: str, alpha: float, low: float,
        high: float) -> None:
    p = _independent_p_values(make_recorded, kind)
    assert len(p) >= 100
    assert low <= np.mean(p <= alpha) <= high
    # and the p-values spread over [0, 1]
    assert 0.35 < np.median(p) < 0.65


def test_a_planted_hierarchy_ranks_its_leader_first_and_an_unrelated_bird_low(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    # Bird 0 leads 1-3 by 5-7 records; 4-6 follow 1-3 by 5 more; bird 7 flies among them on its own.
    copies = {1: (0, 5), 2: (0, 6), 3: (0, 7), 4: (1, 5), 5: (2, 5), 6: (3, 5)}
    net = follow_network(planted(make_recorded, copies, 8, seed=1), radius=20.0)
    rank = net["rank"].values
    assert rank[0] == 1
    assert set(rank[[1, 2, 3]]) == {2, 3, 4}
    assert rank[7] > rank[[0, 1, 2, 3]].max()
    assert net.partners.values[7] <= 1
    assert net.score.values[0] == np.nanmax(net.score.values)


@pytest.mark.parametrize(("kwargs", "error", "message"), [
    ({"max_lag": 0}, ValueError, "max_lag"),
    ({"max_lag": 2.5}, TypeError, "max_lag"),
    ({"window": 1}, ValueError, "window"),
    ({"window": 8}, ValueError, "too short to choose max_lag"),
    ({"max_lag": 20, "window": 10}, ValueError, "shorter than a quarter of the window"),
    ({"max_lag": 12, "window": 50}, ValueError, "shorter than a quarter of the window"),
    ({"start": 1000}, ValueError, "start"),
    ({"radius": -1.0}, ValueError, "radius"),
    ({"radius": float("nan")}, ValueError, "radius"),
    ({"radius": "5"}, TypeError, "radius"),
    ({"surrogates": 0}, ValueError, "surrogates"),
    ({"alpha": 0.001}, ValueError, "alpha"),
    ({"alpha": 1.5}, ValueError, "alpha"),
    ({"min_correlation": float("nan")}, ValueError, "min_correlation"),
])
def test_bad_settings_are_refused(make_recorded: Callable[..., xr.Dataset],
                                  kwargs: dict[str, object], error: type[Exception],
                                  message: str) -> None:
    with pytest.raises(error, match=message):
        follow_network(copied_pair(make_recorded, 1, records=50), **kwargs)  # type: ignore[arg-type]


def _transposed(ds: xr.Dataset) -> xr.Dataset:
    return ds.assign(vx=ds.vx.T)


def _extra_dim(ds: xr.Dataset) -> xr.Dataset:
    return ds.assign(x=ds.x.expand_dims(run=2))


def _nan_heading(ds: xr.Dataset) -> xr.Dataset:
    vy = ds.vy.values.copy()
    vy[10, 1] = np.nan
    return ds.assign(vy=(("time", "bird"), vy))


def _nan_position(ds: xr.Dataset) -> xr.Dataset:
    x = ds.x.values.copy()
    x[len(x) // 2, 0] = np.inf
    return ds.assign(x=(("time", "bird"), x))


@pytest.mark.parametrize(("edit", "error", "message"), [
    (_transposed, ValueError, r"vx over dims \(time, bird\)"),
    (_extra_dim, ValueError, r"x over dims \(time, bird\)"),
    (lambda ds: ds.drop_vars("vy"), ValueError, "missing vy"),
    (lambda ds: ds.to_dataarray(), TypeError, "xarray.Dataset"),
    (lambda ds: ds.assign_attrs(kPD="far"), ValueError, "kPD"),
    (lambda ds: ds.assign_attrs(kPD=0.0), ValueError, "pass radius"),
    (_nan_heading, ValueError, "finite velocities"),
    (_nan_position, ValueError, "finite positions"),
])
def test_hostile_datasets_are_refused_in_one_line(
        make_recorded: Callable[..., xr.Dataset], edit: Callable[[xr.Dataset], object],
        error: type[Exception], message: str) -> None:
    with pytest.raises(error, match=message):
        follow_network(edit(copied_pair(make_recorded, 1, records=50)))  # type: ignore[arg-type]


def test_no_pair_within_the_radius_gives_an_empty_network(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    net = follow_network(copied_pair(make_recorded, 2), radius=0.5)
    assert net.sizes["pair"] == 0 and not net.edge.values.any()
    assert net.partners.values.tolist() == [0, 0, 0] and np.isnan(net.score.values).all()
    assert sorted(net["rank"].values.tolist()) == [1, 2, 3]


def test_a_radius_taking_in_too_many_pairs_is_refused_before_the_work(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = planted(make_recorded, {}, 40, records=64)
    everyone = follow_network(ds, radius=float("inf"), max_lag=2)
    assert everyone.sizes["pair"] == 40 * 39 // 2
    lags = 2 * 4 + 1   # W // 16 = 4 records each way
    per_pair = (lags + 8) * 8
    with pytest.raises(ValueError, match=r"780 pairs .* need .* memory_budget"):
        follow_network(ds, radius=float("inf"), memory_budget=780 * per_pair - 1)
    assert follow_network(ds, radius=float("inf"),
                          memory_budget=780 * per_pair).sizes["pair"] == 780


# Long leadership, a five-step reaction delay and alignment strong enough that a follower's
# heading relaxes in about D steps; few enough turns that a couple of birds lead throughout.
LEADING_FLOCK = {"kN_BIRDS": 60, "kBUFFER_CYCLES": 5, "kDELAY": 0.5, "kALI": 2.0,
                 "kPROBABILITY": 5e-5, "kPT": 1000.0, "kRT": 1000.0, "kBOX_SIZE": 60.0}
# D = kBUFFER_CYCLES steps of reaction delay in LEADING_FLOCK.
REACTION_STEPS = 5


# Seeds in which at least one bird leads through the whole window (seed 5 has none; in seed 4
# four leaders share the flock).
@pytest.mark.parametrize("seed", [0, 1, 2, 3, 6])
def test_true_leaders_rank_first_and_their_followers_lag_a_few_reaction_delays(
        seed: int) -> None:
    ds = murmurex_lab.run(LEADING_FLOCK, seed=seed, steps=2000, progress=False,
                          observables=False)
    part = ds.isel(time=slice(700, None))
    status = part.status.values
    leaders = np.flatnonzero(status.min(axis=0) == 1)
    followers = np.flatnonzero(status.max(axis=0) == 0)
    net = follow_network(part)
    assert len(leaders) >= 1
    # At most one other bird (a front follower) ranks among the true leaders.
    assert net["rank"].values[leaders].max() <= len(leaders) + 1
    assert np.nanmin(net.score.values[leaders]) > 0
    edges = net.edge.values
    assert not np.isin(net.follower.values[edges], leaders).any()
    assert not (net.unresolved.values & np.isin(net.i.values, leaders)).any()
    from_leaders = edges & np.isin(net.leader.values, leaders)
    delays = np.abs(net.delay_fine.values[from_leaders])
    assert len(delays) >= 3
    # The peak lag is the reaction delay plus the time a follower's heading takes to settle on its
    # neighbours' (mostly followers themselves): 3.4-4.5 D over these seeds, never below 2 D.
    assert 3 * REACTION_STEPS < np.median(delays) < 5 * REACTION_STEPS
    assert np.all(delays > REACTION_STEPS / 2)
    assert len(followers) > 0
