"""Draw docs/leadership.png: the four analyses of one small recorded run.

    python examples/leadership_figure.py [OUT.png]

A flock of 60 in which a few birds lead for long: C(r) of the last record with its correlation
length, each bird's lead over its neighbours from the follow network (true leaders in red), the
leadership events, and the group sizes over time. Takes a few seconds.
"""

from __future__ import annotations

import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import murmurex_lab  # noqa: E402

PARAMS = {"kN_BIRDS": 60, "kBUFFER_CYCLES": 5, "kDELAY": 0.5, "kALI": 2.0,
          "kPROBABILITY": 5e-5, "kPT": 1000.0, "kRT": 1000.0, "kBOX_SIZE": 60.0}


def main(out: Path) -> None:
    ds = murmurex_lab.run(PARAMS, seed=7, steps=2000, progress=False)
    last = ds.isel(time=-1)
    c = murmurex_lab.correlation(np.stack([last.x, last.y], axis=1),
                                 np.stack([last.vx, last.vy], axis=1))
    part = ds.isel(time=slice(700, None))
    net = murmurex_lab.follow_network(part)
    leaders = np.flatnonzero(part.status.values.min(axis=0) == 1)
    events = murmurex_lab.leadership_events(ds)
    history = murmurex_lab.group_history(ds)

    fig, ((a, b), (e, g)) = plt.subplots(2, 2, figsize=(9, 5.6), layout="constrained")
    a.plot(c.r, c.C, "o-", ms=3)
    a.axhline(0, color="0.6", lw=0.8)
    a.axvline(float(c.xi), color="C3", ls="--", label=f"ξ = {float(c.xi):.1f}")
    a.set(xlabel="distance r", ylabel="C(r)", title="correlation(p, v)")
    a.legend()

    role = np.isin(net.bird.values, leaders)
    b.scatter(net.bird.values[~role], net.score.values[~role], s=10, color="0.5",
              label="other birds")
    b.scatter(net.bird.values[role], net.score.values[role], s=36, color="C3",
              label="true leaders")
    b.set(xlabel="bird", ylabel="steps ahead of neighbours", title="follow_network(ds)")
    b.legend(fontsize="small")

    end = events.end_step.fillna(int(ds.time.values[-1])).astype(float)
    for reason, colour in (("countdown", "C0"), ("distance", "C1"), ("running", "C2")):
        rows = events.end_reason == reason
        if rows.any():
            e.hlines(events.bird[rows], events.start_step[rows], end[rows], color=colour, lw=4,
                     label=reason)
    e.set(xlabel="step", ylabel="bird", title="leadership_events(ds)")
    e.legend(fontsize="small", loc="lower right")

    g.stackplot(history.sizes.time.values, history.sizes.values.T)
    for step in history.events.step:
        g.axvline(step, color="k", lw=0.6, ls=":")
    g.set(xlabel="step", ylabel="birds per group", title="group_history(ds)")
    fig.savefig(out, dpi=80)


if __name__ == "__main__":
    main(Path(sys.argv[1]) if len(sys.argv) > 1 else
         Path(__file__).resolve().parents[1] / "docs" / "leadership.png")
