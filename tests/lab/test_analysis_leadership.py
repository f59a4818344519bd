"""Leadership events read back from recorded roles and countdowns."""

import math
from collections.abc import Callable

import numpy as np
import pandas as pd
import pytest
import xarray as xr

import murmurex_lab
from murmurex_lab import leadership_events

DT, PT, RT = 0.1, 1.0, 0.5
# Turn steps, and the step each turn is cut short at (as by a distant neighbour) or None.
PLAN = {0: [(3, None)], 1: [(5, 9)], 2: [(20, None)], 3: [(2, 4), (13, 14)]}
STEPS = 30


def roles(n_birds: int = 5) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Status and countdowns after every step, updated as the engine's role table says."""
    status = np.zeros((STEPS + 1, n_birds))
    lead = np.zeros((STEPS + 1, n_birds))
    refr = np.zeros((STEPS + 1, n_birds))
    for b in range(n_birds):
        turns = dict(PLAN.get(b, []))
        cut = None
        s, lv, rv = 0.0, 0.0, 0.0
        for step in range(1, STEPS + 1):
            if s:
                if lv > 0 and step != cut:
                    lv -= DT
                else:
                    s, lv, rv = 0.0, 0.0, RT
            elif rv > 0:
                rv = max(rv - DT, 0.0)
            elif step in turns:
                s, lv, cut = 1.0, PT, turns[step]
            status[step, b], lead[step, b], refr[step, b] = s, lv, rv
    return status, lead, refr


def hand_built(make_recorded: Callable[..., xr.Dataset]) -> xr.Dataset:
    """Five birds in a row flying a slow left turn; birds 3 and 4 are far away from step 25."""
    status, lead, refr = roles()
    t = np.arange(STEPS + 1)
    x = np.tile(np.arange(5.0), (STEPS + 1, 1))
    x[25:, 3:] += 1000.0
    angle = np.repeat((0.01 * t)[:, None], 5, axis=1)
    return make_recorded(x, np.zeros_like(x), np.cos(angle), np.sin(angle), status, lead, refr,
                         kTIMESTEP=DT, kPT=PT, kRT=RT)


NA = pd.NA
EVERY_STEP = [
    # bird, start, end, duration, reason, records, near, in group, split
    (0, 3, 15, 12, "countdown", 12, 4, 4, False),
    (1, 5, 9, 4, "distance", 4, 4, 4, False),
    (2, 20, NA, NA, "running", 11, 2, 2, True),
    (3, 2, 4, 2, "distance", 2, 4, 4, False),
    (3, 13, 14, 1, "distance", 1, 4, 4, False),
]
EVERY_THIRD = [
    (0, 3, 15, 12, "countdown", 4, 4, 4, False),
    (1, 5, 9, 4, "distance", 1, 4, 4, False),
    (2, 20, NA, NA, "running", 4, 2, 2, True),
    (3, 2, 4, 2, "distance", 1, 4, 4, False),
    (3, NA, 14, NA, "distance", 0, 4, 4, False),
]
COLUMNS = ["bird", "start_step", "end_step", "duration", "end_reason", "records",
           "followers_near", "followers_in_group", "group_split"]


@pytest.mark.parametrize(("every", "expected"), [(1, EVERY_STEP), (3, EVERY_THIRD)])
def test_a_hand_built_role_series_gives_exactly_its_events(
        make_recorded: Callable[..., xr.Dataset], every: int, expected: list[tuple]) -> None:
    ds = hand_built(make_recorded).isel(time=slice(None, None, every))
    table = leadership_events(ds)
    got = [tuple(NA if v is NA else v for v in row) for row in
           table[COLUMNS].astype(object).itertuples(index=False)]
    assert got == expected
    assert table.heading_change[0] == pytest.approx(0.12)
    notes = table.note.tolist()
    assert notes[2] == "still leading at the last record"
    assert [n == "" for i, n in enumerate(notes) if i != 2] == [True, True, True, every == 1]
    if every == 3:
        assert notes[4] == "shorter than the record interval: began between steps 13 and 13"


def test_an_end_after_the_refractory_wait_is_bracketed(
        make_recorded: Callable[..., xr.Dataset]) -> None:
    # Records every 8 steps: bird 1 ends at 9 and its 5-step wait is over by the record at 16.
    table = leadership_events(hand_built(make_recorded).isel(time=slice(None, None, 8)))
    row = table[table.bird == 1].iloc[0]
    assert row.start_step == 5 and row.end_step is NA and row.end_reason == "distance"
    assert row.note == "ended between steps 9 and 10"


def test_sparse_records_date_the_model_s_events_to_the_step() -> None:
    params = {"kN_BIRDS": 60, "kPROBABILITY": 5e-4, "kPT": 20.0, "kRT": 5.0, "kBOX_SIZE": 60.0}
    ds = murmurex_lab.run(params, seed=1, steps=1500, progress=False, observables=False)
    full = leadership_events(ds)
    assert (full.end_reason == "countdown").sum() >= 3 and (full.end_reason == "distance").sum() >= 3
    sparse = leadership_events(ds.isel(time=slice(None, None, 10)))
    key = ["bird", "start_step", "end_step", "duration", "end_reason"]
    pd.testing.assert_frame_equal(full[key], sparse[key])
    # The engine's own reason: a countdown spent, or the neighbour it chose on the positions
    # D steps back farther than √kPD on the current ones.
    x, y, lead = ds.x.values, ds.y.values, ds.leadership_countdown.values
    for row in full[full.end_reason != "running"].itertuples():
        last = row.end_step - 1
        if row.end_reason == "countdown":
            assert lead[last, row.bird] <= 0
            continue
        assert lead[last, row.bird] > 0
        then = np.hypot(x[last - 1] - x[last - 1, row.bird], y[last - 1] - y[last - 1, row.bird])
        then[row.bird] = np.inf
        c = int(np.argmin(then))
        now = math.hypot(x[last, c] - x[last, row.bird], y[last, c] - y[last, row.bird])
        assert now > math.sqrt(400.0)


def test_a_run_without_its_countdowns_is_refused(make_recorded: Callable[..., xr.Dataset]) -> None:
    ds = hand_built(make_recorded)
    with pytest.raises(ValueError, match="refractory_countdown"):
        leadership_events(ds.drop_vars("refractory_countdown"))
    del ds.attrs["kPT"]
    with pytest.raises(ValueError, match="kPT"):
        leadership_events(ds)


def _set(name: str, value: object) -> Callable[[xr.Dataset], xr.Dataset]:
    def edit(ds: xr.Dataset) -> xr.Dataset:
        ds.attrs[name] = value
        return ds
    return edit


def _put(name: str, value: float) -> Callable[[xr.Dataset], xr.Dataset]:
    def edit(ds: xr.Dataset) -> xr.Dataset:
        ds[name][3, 0] = value  # bird 0 leads at step 3
        return ds
    return edit


HOSTILE_RUNS = [
    # Each of these once hung, raised a bare arithmetic error or gave nonsense steps.
    ("kTIMESTEP -0.1", _set("kTIMESTEP", -0.1), ValueError, "kTIMESTEP"),
    ("kTIMESTEP nan", _set("kTIMESTEP", float("nan")), ValueError, "kTIMESTEP"),
    ("kTIMESTEP 0", _set("kTIMESTEP", 0.0), ValueError, "kTIMESTEP"),
    ("kTIMESTEP tiny", _set("kTIMESTEP", 5e-324), ValueError, "kPT / kTIMESTEP"),
    ("kPT nan", _set("kPT", float("nan")), ValueError, "kPT"),
    ("kPT inf", _set("kPT", float("inf")), ValueError, "kPT"),
    ("kPT huge", _set("kPT", 1e300), ValueError, "kPT / kTIMESTEP"),
    ("kRT inf", _set("kRT", float("inf")), ValueError, "kRT"),
    ("kPT text", _set("kPT", "long"), ValueError, "kPT"),
    ("kPD text", _set("kPD", "far"), ValueError, "kPD"),
    ("kPT below the countdowns", _set("kPT", 0.5), ValueError, "leadership_countdown"),
    ("countdown nan", _put("leadership_countdown", float("nan")), ValueError,
     "finite leadership_countdown"),
    ("countdown huge", _put("leadership_countdown", 1e300), ValueError, "leadership_countdown"),
    ("position inf", _put("x", float("inf")), ValueError, "finite x"),
    ("transposed", lambda ds: ds.transpose("bird", "time"), ValueError, "transpose"),
    ("extra dim", lambda ds: ds.expand_dims(z=2), ValueError, r"dims \(time, bird\)"),
    ("float steps", lambda ds: ds.assign_coords(time=ds.time.values + 0.5), ValueError, "time"),
    ("not a dataset", lambda ds: ds.to_dataframe(), TypeError, "xarray.Dataset"),
]


@pytest.mark.parametrize(("edit", "error", "match"), [case[1:] for case in HOSTILE_RUNS],
                         ids=[case[0] for case in HOSTILE_RUNS])
def test_a_run_no_engine_could_have_recorded_is_refused_in_one_line(
        make_recorded: Callable[..., xr.Dataset], edit: Callable[[xr.Dataset], object],
        error: type[Exception], match: str) -> None:
    ds = hand_built(make_recorded)
    with pytest.raises(error, match=match) as caught:
        leadership_events(edit(ds))  # type: ignore[arg-type]
    assert "\n" not in str(caught.value)


@pytest.mark.parametrize(("kwargs", "error", "match"), [
    ({"radius": float("nan")}, ValueError, "radius"),
    ({"radius": -1.0}, ValueError, "radius"),
    ({"radius": "near"}, TypeError, "radius"),
    ({"labels": np.zeros((STEPS + 1, 5), dtype="U1")}, TypeError, "labels"),
    ({"labels": np.zeros((STEPS + 1, 4), dtype=np.int64)}, ValueError, "labels"),
    ({"labels": np.full((STEPS + 1, 5), -3)}, ValueError, "labels"),
])
def test_bad_arguments_are_refused(make_recorded: Callable[..., xr.Dataset],
                                   kwargs: dict[str, object], error: type[Exception],
                                   match: str) -> None:
    with pytest.raises(error, match=match):
        leadership_events(hand_built(make_recorded), **kwargs)  # type: ignore[arg-type]
