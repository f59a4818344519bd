"""The words for what the lab handles: each parameter field's meaning, unit and allowed range (for
``murmurex info`` and the pictures), and each recorded variable's name, description and type.

Units: L is the model length unit (the unit of the positions) and T the model time unit (the unit
of ``kTIMESTEP``). Model time after s steps is s × kTIMESTEP. Forces are accelerations of a unit
mass, in L/T². docs/model.md gives the equations these fields enter.
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from .observables import GROUP_DISTANCE_FACTOR


class FieldInfo(NamedTuple):
    meaning: str
    unit: str
    allowed: str


FIELD_INFO: dict[str, FieldInfo] = {
    "kN_BIRDS": FieldInfo("number of birds N", "birds", "1 or more, and at least kM + 1"),
    "kM": FieldInfo(
        "neighbours each bird interacts with (nearest in the delayed frame)", "birds", "1 … kN_BIRDS − 1"
    ),
    "kDELAY": FieldInfo(
        "sizes the history store: it holds trunc(kDELAY/kTIMESTEP) + 1 frames; the dynamics' delay "
        "is kBUFFER_CYCLES × kTIMESTEP",
        "T",
        "≥ 0, finite, with trunc(kDELAY/kTIMESTEP) ≥ kBUFFER_CYCLES",
    ),
    "kPT": FieldInfo("persistence time: the leadership countdown a new leader receives", "T", "any real"),
    "kPD": FieldInfo(
        "persistence distance, compared with the squared distance to the nearest neighbour: a leader "
        "stays one while that neighbour is within √kPD",
        "L²",
        "any real (≤ 0: leadership lasts one frame)",
    ),
    "kRT": FieldInfo("refractory time: the countdown a former leader waits before it may lead again",
                     "T", "any real"),
    "kREP": FieldInfo("repulsion coefficient: −kREP Σ d/(|d|² + kEPSILON)", "L²/T²", "any real"),
    "kALI": FieldInfo("alignment coefficient: (kALI/kM) Σ Δv, followers only", "1/T", "any real"),
    "kATT": FieldInfo("attraction coefficient: kATT Σ d, followers only", "1/T²", "any real"),
    "kTIMESTEP": FieldInfo("time step Δt of the explicit Euler integration", "T", "> 0, finite"),
    "kPROBABILITY": FieldInfo(
        "probability per step that a free follower turns leader", "1 (per step)",
        "0 … 1 (≥ 1: every free follower turns)"
    ),
    "kEPSILON": FieldInfo("added to squared distances in the repulsion denominators", "L²", "any real; > 0 "
                          "keeps coincident birds finite"),
    "kBUFFER_CYCLES": FieldInfo(
        "reaction delay in whole steps: forces see the state of kBUFFER_CYCLES steps earlier",
        "steps",
        "1 … trunc(kDELAY/kTIMESTEP)",
    ),
    "kROUNDS": FieldInfo(
        "never read by the step: the number of steps is what you run (--steps, or update() calls)",
        "steps",
        "any integer (ignored)",
    ),
    "kBOX_SIZE": FieldInfo(
        "edge of the square, centred on the origin, of the random start positions (stored as float32)",
        "L",
        "≥ 0",
    ),
}

# Short labels with units, for axes and legends.
OBSERVABLE_LABELS: dict[str, tuple[str, str]] = {
    "polarization": ("polarization", "1"),
    "milling": ("milling", "1"),
    "leader_fraction": ("leader fraction", "1"),
    "nn_distance": ("mean nearest-neighbour distance", "L"),
    "gyration_radius": ("radius of gyration", "L"),
    "group_count": ("number of groups", "groups"),
    "largest_group_fraction": ("largest group's fraction", "1"),
    "correlation_length": ("correlation length ξ", "L"),
}

# Short names of the fields for axes of sweep plots; the unit follows from FIELD_INFO.
FIELD_LABELS: dict[str, str] = {
    "kN_BIRDS": "number of birds",
    "kM": "neighbours per bird",
    "kDELAY": "delay store",
    "kPT": "persistence time",
    "kPD": "persistence distance²",
    "kRT": "refractory time",
    "kREP": "repulsion",
    "kALI": "alignment",
    "kATT": "attraction",
    "kTIMESTEP": "time step",
    "kPROBABILITY": "turn probability per step",
    "kEPSILON": "repulsion softening",
    "kBUFFER_CYCLES": "delay in steps",
    "kROUNDS": "rounds (unused)",
    "kBOX_SIZE": "start box size",
}


def field_label(name: str) -> str:
    """``"turn probability per step, kPROBABILITY"`` with its unit when it has one."""
    unit = FIELD_INFO[name].unit
    suffix = "" if unit in ("1", "1 (per step)", "birds", "steps") else f" [{unit}]"
    return f"{FIELD_LABELS[name]} ({name}){suffix}"


def observable_label(name: str) -> str:
    """``"radius of gyration [L]"``; dimensionless observables carry no unit."""
    text, unit = OBSERVABLE_LABELS[name]
    return text if unit in ("1", "groups") else f"{text} [{unit}]"


# Per-bird variables of a record, in the order they are stored.
FRAME_VARIABLES: tuple[str, ...] = (
    "x",
    "y",
    "vx",
    "vy",
    "status",
    "leadership_countdown",
    "refractory_countdown",
)

# The description every recorded variable carries in a store.
DESCRIPTIONS: dict[str, str] = {
    "x": "position, x component",
    "y": "position, y component",
    "vx": "velocity, x component",
    "vy": "velocity, y component",
    "status": "role: 0 follower, 1 leader",
    "leadership_countdown": "time left as leader",
    "refractory_countdown": "time left before a former leader may lead again",
    "polarization": "length of the mean unit velocity",
    "milling": "normalised mean angular momentum about the centre of mass",
    "leader_fraction": "fraction of birds that are leaders",
    "nn_distance": "mean nearest-neighbour distance",
    "gyration_radius": "radius of gyration about the centre of mass",
    "group_count": f"number of groups (birds linked when at most {GROUP_DISTANCE_FACTOR:g} median "
    "nearest-neighbour distances apart)",
    "largest_group_fraction": "fraction of birds in the largest group",
    "correlation_length": "first zero crossing of the connected velocity correlation C(r) over "
    "the whole flock; computed every correlation_every-th record (see the attribute) and at the "
    "last, NaN in the others; NaN where computed when C(r) is <= 0 already in its first bin "
    "(below the first bin's resolution), never crosses zero within the flock, or the birds "
    "fly as one (no velocity fluctuations)",
}

# The engine writes only 0.0 and 1.0 as Status, so a byte holds it exactly; the rest are float64.
RECORD_DTYPES: dict[str, type] = {"status": np.int8}
