"""Group identities through time, and the splits and merges between records."""

from collections.abc import Callable

import numpy as np
import pytest
import xarray as xr

from murmurex_lab import group_history


def two_clusters(make_recorded: Callable[..., xr.Dataset], gaps: list[float],
                 sizes: tuple[int, int] = (4, 3), leaders: tuple[int, ...] = ()) -> xr.Dataset:
    """Two rows of birds 1 apart, the second starting ``gap`` beyond the first, one record per gap."""
    a, b = sizes
    rows = [np.concatenate([np.arange(a), a - 1 + g + np.arange(b)]) for g in gaps]
    x = np.array(rows, dtype=np.float64)
    status = np.zeros_like(x)
    status[:, list(leaders)] = 1
    return make_recorded(x, np.zeros_like(x), status=status)


def test_two_groups_brought_together_merge_once(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = two_clusters(make_recorded, [50, 30, 10, 1, 1], leaders=(5,))
    history = group_history(ds, threshold=2.0)
    assert len(history.events) == 1
    event = history.events.iloc[0]
    assert (event.step, event.previous_step, event.kind) == (3, 2, "merge")
    assert event.before == (0, 1) and event.before_sizes == (4, 3)
    assert event.after == (0,) and event.after_sizes == (7,)
    assert event.before_leaders == ((), (5,)) and event.after_leaders == ((5,),)
    assert history.labels.values[-1].tolist() == [0] * 7
    assert history.sizes.sel(group=1).values.tolist() == [3, 3, 3, 0, 0]


def test_one_group_pulled_apart_splits_once(make_recorded: Callable[..., xr.Dataset]) -> None:
    # The smaller part leaves with the leader and gets a new identity; the larger keeps it.
    ds = two_clusters(make_recorded, [1, 1, 3, 9, 27], sizes=(3, 5), leaders=(1,))
    history = group_history(ds, threshold=2.0)
    assert history.events.kind.tolist() == ["split"]
    event = history.events.iloc[0]
    assert event.step == 2 and event.before == (0,) and event.before_sizes == (8,)
    assert event.after == (0, 1) and event.after_sizes == (5, 3)
    assert event.before_leaders == ((1,),) and event.after_leaders == ((), (1,))
    assert history.labels.values[-1].tolist() == [1, 1, 1, 0, 0, 0, 0, 0]


def test_identities_hold_while_groups_only_move(make_recorded: Callable[..., xr.Dataset]) -> None:
    history = group_history(two_clusters(make_recorded, [10, 20, 15, 30]), threshold=2.0)
    assert history.events.empty
    assert (history.labels.values == history.labels.values[0]).all()
    assert history.sizes.values.tolist() == [[4, 3]] * 4


def test_untracked_strays_give_births_and_losses(make_recorded: Callable[..., xr.Dataset]) -> None:
    # Pairs are too small to track at min_size 3: the 2-bird row forms and breaks up.
    x = np.array([[0, 1, 2, 10, 20], [0, 1, 2, 10, 11], [0, 1, 2, 10, 30]], dtype=np.float64)
    history = group_history(make_recorded(x, np.zeros_like(x)), threshold=2.0, min_size=2)
    assert history.events.kind.tolist() == ["birth", "loss"]
    assert history.events.after_sizes.tolist() == [(2,), ()]
    assert history.labels.values[:, 3].tolist() == [-1, 1, -1]


def test_a_two_way_exchange_is_a_regroup(make_recorded: Callable[..., xr.Dataset]) -> None:
    # Birds 2 and 3 swap sides between the records.
    x = np.array([[0, 1, 2, 10, 11, 12], [0, 1, 11.5, 1.5, 11, 12]], dtype=np.float64)
    history = group_history(make_recorded(x, np.zeros_like(x)), threshold=2.0)
    assert history.events.kind.tolist() == ["regroup"]
    assert history.labels.values[1].tolist() == [0, 0, 1, 0, 1, 1]


@pytest.mark.parametrize("min_size", [0, 1.5])
def test_min_size_must_be_a_count(make_recorded: Callable[..., xr.Dataset], min_size: float) -> None:
    with pytest.raises(ValueError, match="min_size"):
        group_history(two_clusters(make_recorded, [1, 2]), min_size=min_size)  # type: ignore[arg-type]


@pytest.mark.parametrize(("edit", "kwargs", "error", "match"), [
    (lambda ds: ds.transpose("bird", "time"), {}, ValueError, "transpose"),
    (lambda ds: ds.expand_dims(z=2, axis=-1), {}, ValueError, r"dims \(time, bird\)"),
    (lambda ds: ds.isel(time=slice(0, 0)), {}, ValueError, "at least one record"),
    (lambda ds: ds.assign_coords(time=ds.time.values * 0.5), {}, ValueError, "time"),
    (lambda ds: ds.where(ds.x < 3), {}, ValueError, "finite x"),
    (lambda ds: ds.to_dataframe(), {}, TypeError, "xarray.Dataset"),
    (lambda ds: ds, {"labels": np.full((2, 7), 0.5)}, TypeError, "labels"),
    (lambda ds: ds, {"labels": np.full((2, 7), -1)}, ValueError, "labels"),
    (lambda ds: ds, {"min_size": True}, ValueError, "min_size"),
])
def test_a_dataset_no_run_could_have_recorded_is_refused_in_one_line(
        make_recorded: Callable[..., xr.Dataset], edit: Callable[[xr.Dataset], object],
        kwargs: dict[str, object], error: type[Exception], match: str) -> None:
    with pytest.raises(error, match=match) as caught:
        group_history(edit(two_clusters(make_recorded, [1, 2])), **kwargs)  # type: ignore[arg-type]
    assert "\n" not in str(caught.value)
