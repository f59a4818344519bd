"""Run a flock from Python, record it to disk, and summarise it.

    python examples/record_a_run.py            # writes runs/example/
"""

import shutil
from pathlib import Path

import murmurex_lab
from murmurex_lab.plot import save_animation, save_summary

out = Path("runs/example")
shutil.rmtree(out, ignore_errors=True)  # a run never overwrites a store
out.mkdir(parents=True)

# A dict of field names works wherever a murmurex.Parameters does.
ds = murmurex_lab.run(
    {"kN_BIRDS": 250, "kPROBABILITY": 0.001},
    seed=1,
    steps=2000,
    record_every=10,
    out=out / "trajectory.zarr",  # appended as the run goes; ds is read lazily from it
)

late = ds.sel(time=slice(1000, None))
print(f"{ds.sizes['time']} records of {ds.sizes['bird']} birds")
print(f"polarization after step 1000: {float(late.polarization.mean()):.3f}")
print(f"most leaders at once: {int((ds.status > 0.5).sum('bird').max())}")

save_summary(ds, out / "summary.png")
save_animation(ds, out / "flock.gif", max_frames=100)
print(f"pictures in {out}/")
