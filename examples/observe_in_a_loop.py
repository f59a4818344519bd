"""Drive the simulation yourself and measure it as it goes, without recording anything."""

import murmurex
from murmurex_lab import make_parameters, observe

params = make_parameters({"kN_BIRDS": 150, "kM": 6})
sim = murmurex.Simulation2d(params, murmurex.MT19937(42))

print(f"{'step':>6} {'polarization':>12} {'milling':>8} {'leaders':>8} {'nn dist':>8} {'R_g':>8}")
for step in range(1, 1501):
    sim.update()
    if step % 250 == 0:
        m = observe(sim)
        print(
            f"{step:>6} {m['polarization']:>12.3f} {m['milling']:>8.3f} "
            f"{m['leader_fraction']:>8.3f} {m['nn_distance']:>8.2f} {m['gyration_radius']:>8.1f}"
        )
