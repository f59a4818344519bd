"""Run a small flock and report how many birds lead and how fast the flock moves.

Fully typed: `mypy --strict examples/typed_example.py` checks it against the module's stubs.
"""

import numpy as np
import numpy.typing as npt

import murmurex


def ring_of_birds(count: int, radius: float) -> npt.NDArray[np.float64]:
    """Start conditions: birds on a circle, all flying counter-clockwise."""
    angle = np.linspace(0.0, 2.0 * np.pi, count, endpoint=False)
    start = np.empty((count, 4))
    start[:, 0] = radius * np.cos(angle)
    start[:, 1] = radius * np.sin(angle)
    start[:, 2] = -np.sin(angle)
    start[:, 3] = np.cos(angle)
    return start


def run(steps: int, birds: int = 100, seed: int = 7) -> list[tuple[int, float]]:
    params = murmurex.Parameters()
    params.kN_BIRDS = birds
    params.kPROBABILITY = 0.002
    sim = murmurex.Simulation2d(params, murmurex.MT19937(seed), ring_of_birds(birds, 30.0))
    history: list[tuple[int, float]] = []
    for _ in range(steps):
        sim.update()
        # The properties are views of the current frame: read them after each update.
        leaders = int(np.count_nonzero(sim.status > 0.5))
        speed = float(np.linalg.norm(sim.velocities.mean(axis=0)))
        history.append((leaders, speed))
    return history


def main() -> None:
    for step, (leaders, speed) in enumerate(run(500), start=1):
        if step % 100 == 0:
            print(f"step {step:4d}: {leaders:3d} leaders, flock speed {speed:.3f}")


if __name__ == "__main__":
    main()
