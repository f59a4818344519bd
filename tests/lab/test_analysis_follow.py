"""Directional correlation delays: who follows whom, and after how long."""

from collections.abc import Callable

import numpy as np
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import follow_network


def copied_pair(make_recorded: Callable[..., xr.Dataset], tau: int, records: int = 400,
                spacing: int = 1, seed: int = 0) -> xr.Dataset:
    """Bird 0 wanders; bird 1, beside it, flies the heading bird 0 had ``tau`` records ago;
    bird 2, far off, wanders on its own."""
    rng = np.random.default_rng(seed)
    walk = np.cumsum(rng.normal(scale=0.3, size=records + tau))
    own = np.cumsum(rng.normal(scale=0.3, size=records))
    heading = np.stack([walk[tau:], walk[:records], own], axis=1)
    x = np.tile([0.0, 1.0, 500.0], (records, 1))
    return make_recorded(x, np.zeros_like(x), np.cos(heading), np.sin(heading),
                         time=np.arange(records) * spacing, record_every=spacing)


@pytest.mark.parametrize(("tau", "spacing"), [(1, 1), (3, 1), (7, 1), (2, 5)])
def test_a_copied_heading_gives_its_delay_and_direction(
        make_recorded: Callable[..., xr.Dataset], tau: int, spacing: int) -> None:
    net = follow_network(copied_pair(make_recorded, tau, spacing=spacing), max_lag=10, radius=5.0)
    assert net.sizes["pair"] == 1
    assert (int(net.i[0]), int(net.j[0])) == (0, 1)
    assert int(net.lag_star[0]) == tau * spacing
    assert float(net.delay_fine[0]) == pytest.approx(tau * spacing, abs=0.5 * spacing)
    assert bool(net.edge[0]) and (int(net.leader[0]), int(net.follower[0])) == (0, 1)
    assert float(net.peak[0]) == pytest.approx(1.0)
    assert net.followers.values.tolist() == [1, 0, 0]
    assert net.follows.values.tolist() == [0, 1, 0]
    assert float(net.mean_delay[0]) == tau * spacing
    assert int(net["rank"][0]) == 1


def test_reversing_time_reverses_the_edge(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = copied_pair(make_recorded, 4)
    backwards = ds.isel(time=slice(None, None, -1)).assign_coords(time=ds.time.values)
    forward, reverse = follow_network(ds, radius=5.0), follow_network(backwards, radius=5.0)
    assert int(forward.lag_star[0]) == 4 and int(reverse.lag_star[0]) == -4
    assert (int(reverse.leader[0]), int(reverse.follower[0])) == (1, 0)
    np.testing.assert_allclose(reverse.correlation[0], forward.correlation[0][::-1])


def test_window_and_the_final_off_grid_record(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = copied_pair(make_recorded, 2, records=300, spacing=3)
    # A run's last record sits off the record grid; it is left out, not read at a short lag.
    shifted = ds.assign_coords(time=np.concatenate([ds.time.values[:-1], [ds.time.values[-2] + 1]]))
    net = follow_network(shifted, radius=5.0)
    assert net.attrs["last_step"] == int(ds.time.values[-2])
    assert int(net.lag_star[0]) == 6
    part = follow_network(ds, radius=5.0, start=100, window=50)
    assert (part.attrs["first_step"], part.attrs["last_step"]) == (300, 447)


@pytest.mark.parametrize(("kwargs", "message"), [
    ({"max_lag": 0}, "max_lag"),
    ({"window": 1}, "window"),
    ({"max_lag": 20, "window": 10}, "shorter than the window"),
    ({"start": 1000}, "start"),
    ({"radius": -1.0}, "radius"),
])
def test_bad_settings_are_refused(make_recorded: Callable[..., xr.Dataset],
                                  kwargs: dict[str, object], message: str) -> None:
    with pytest.raises(ValueError, match=message):
        follow_network(copied_pair(make_recorded, 1, records=50), **kwargs)  # type: ignore[arg-type]


# Long leadership, a five-step reaction delay and alignment strong enough that a follower's
# heading relaxes in about D steps; few enough turns that a couple of birds lead throughout.
LEADING_FLOCK = {"kN_BIRDS": 60, "kBUFFER_CYCLES": 5, "kDELAY": 0.5, "kALI": 2.0,
                 "kPROBABILITY": 5e-5, "kPT": 1000.0, "kRT": 1000.0, "kBOX_SIZE": 60.0}


def test_the_model_s_leaders_are_found_ahead_of_their_followers() -> None:
    ds = murmurex_lab.run(LEADING_FLOCK, seed=0, steps=2000, progress=False, observables=False)
    part = ds.isel(time=slice(700, None))
    leaders = np.flatnonzero(part.status.values.min(axis=0) == 1)
    assert len(leaders) >= 1
    net = follow_network(part, max_lag=20)
    edges = net.edge.values
    is_leader = np.isin(net.leader.values[edges], leaders)
    into_leader = np.isin(net.follower.values[edges], leaders)
    assert is_leader.sum() >= 3 and not into_leader.any()
    assert np.all(net.score.values[leaders] > 0)
    # A follower turns after the leader by more than the reaction delay D (it then settles on its
    # neighbours' heading, about 1/kALI more).
    delays = net.delay_fine.values[edges][is_leader]
    assert np.all(delays > 5)


# D = kBUFFER_CYCLES steps of reaction delay in LEADING_FLOCK. Seeds in which at least one bird
# leads through the whole window (seed 5 has none; in seed 4 four leaders share the flock).
REACTION_STEPS = 5


@pytest.mark.parametrize("seed", [0, 1, 2, 3, 6, 7])
def test_true_leaders_score_ahead_and_their_followers_lag_a_few_reaction_delays(seed: int) -> None:
    ds = murmurex_lab.run(LEADING_FLOCK, seed=seed, steps=2000, progress=False,
                          observables=False)
    part = ds.isel(time=slice(700, None))
    status = part.status.values
    leaders = np.flatnonzero(status.min(axis=0) == 1)
    followers = np.flatnonzero(status.max(axis=0) == 0)
    net = follow_network(part, max_lag=20)
    score = net.score.values
    assert len(leaders) >= 1
    assert np.nanmin(score[leaders]) > np.nanmax(score[followers])
    from_leaders = net.edge.values & np.isin(net.leader.values, leaders)
    delays = net.delay_fine.values[from_leaders]
    assert len(delays) >= 3
    # The peak lag is the reaction delay plus the time a follower's heading takes to settle on its
    # neighbours' (mostly followers themselves): 3.0-3.8 D over these seeds, never below D.
    assert 2 * REACTION_STEPS < np.median(delays) < 4 * REACTION_STEPS
    assert np.all(delays > REACTION_STEPS / 2)
