"""Fields whose correlation is known, shared by the tests of the correlation analyses."""

import numpy as np

BESSEL_J0_FIRST_ZERO = 2.404825557695773


def bessel_field(points: np.ndarray, k0: float, seed: int = 1, modes: int = 400) -> np.ndarray:
    """A random vector field whose components are sums of plane waves with |k| = k0: its
    correlation is J0(k0 r), whose first zero is at 2.405 / k0."""
    rng = np.random.default_rng(seed)
    angle = rng.uniform(0, 2 * np.pi, modes)
    k = k0 * np.stack([np.cos(angle), np.sin(angle)], axis=1)
    phase = rng.uniform(0, 2 * np.pi, (2, modes))
    waves = points @ k.T
    return np.stack([np.cos(waves + phase[0]).sum(1), np.cos(waves + phase[1]).sum(1)], axis=1)
