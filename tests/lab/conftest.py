from collections.abc import Callable
from typing import Any

import numpy as np
import pytest
import xarray as xr


def recorded(x: Any, y: Any, vx: Any = None, vy: Any = None, status: Any = None,
             lead: Any = None, refr: Any = None, time: Any = None, **attrs: float) -> xr.Dataset:
    """A dataset shaped as ``murmurex_lab.run`` records one, from (time, bird) arrays."""
    x = np.asarray(x, dtype=np.float64)
    shape = x.shape
    zeros = np.zeros(shape)
    data = {
        "x": x, "y": np.asarray(y, dtype=np.float64),
        "vx": zeros if vx is None else np.asarray(vx, dtype=np.float64),
        "vy": zeros if vy is None else np.asarray(vy, dtype=np.float64),
        "status": (zeros if status is None else np.asarray(status)).astype(np.int8),
        "leadership_countdown": zeros if lead is None else np.asarray(lead, dtype=np.float64),
        "refractory_countdown": zeros if refr is None else np.asarray(refr, dtype=np.float64),
    }
    steps = np.arange(shape[0]) if time is None else np.asarray(time)
    defaults = {"kTIMESTEP": 0.1, "kPT": 1.0, "kRT": 1.0, "kPD": 400.0, "record_every": 1}
    return xr.Dataset({k: (("time", "bird"), v) for k, v in data.items()},
                      coords={"time": steps.astype(np.int64), "bird": np.arange(shape[1])},
                      attrs={**defaults, **attrs})


@pytest.fixture
def make_recorded() -> Callable[..., xr.Dataset]:
    return recorded
