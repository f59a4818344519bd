"""The flocking model as a scientist would write it without murmurex.

Vectorised NumPy, with scipy's cKDTree (one worker) for the K nearest
neighbours. The benchmark times it against murmurex; run on its own, this
script shows that it is the same model:

    python bench/numpy_peer.py

builds N = 2000 agents at random (murmurex's placement), sets kPROBABILITY to 0
and compares the positions after 50 steps of both implementations.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass

import numpy as np
from scipy.spatial import cKDTree


@dataclass
class FlockParameters:
    n: int = 200
    k: int = 7
    pt: float = 700.0
    pd: float = 400.0
    rt: float = 800.0
    rep: float = 2.5
    ali: float = 3.0
    att: float = 0.01
    dt: float = 0.1
    probability: float = 0.0002
    epsilon: float = 0.001
    delay_steps: int = 1


class NumpyFlock:
    """Delayed social forces from the K nearest neighbours, with leaders."""

    def __init__(self, p: FlockParameters, positions: np.ndarray, velocities: np.ndarray,
                 seed: int = 0) -> None:
        self.p = p
        self.rng = np.random.default_rng(seed)
        start = np.zeros((p.n, 5))
        start[:, 0:2] = positions
        start[:, 2:4] = velocities
        # Frames of the last delay_steps + 1 steps; the oldest is the delayed one.
        self.frames = [start.copy() for _ in range(p.delay_steps + 1)]
        self.timers = np.zeros((p.n, 2))
        self.current = 0

    @property
    def state(self) -> np.ndarray:
        return self.frames[self.current]

    def neighbours(self, points: np.ndarray) -> np.ndarray:
        """Indices of the K nearest other agents, nearest first."""
        k = self.p.k
        _, idx = cKDTree(points).query(points, k=k + 1, workers=1)
        # Drop each agent itself; if it was crowded out by agents on its own
        # point, drop the last column instead.
        is_self = idx == np.arange(len(points))[:, None]
        is_self[~is_self.any(axis=1), k] = True
        return idx[~is_self].reshape(len(points), k)

    def forces(self, delayed: np.ndarray, status: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        p = self.p
        pos = delayed[:, 0:2]
        vel = delayed[:, 2:4]
        nbr = self.neighbours(pos)
        d = pos[nbr] - pos[:, None, :]
        w = vel[nbr] - vel[:, None, :]
        q = (d[..., 0] ** 2 + d[..., 1] ** 2) + p.epsilon
        repulsion = (d / q[..., None]).sum(axis=1)
        social = ((p.ali / p.k) * w + p.att * d).sum(axis=1)
        force = -p.rep * repulsion + (1.0 - status)[:, None] * social
        return force, nbr[:, 0]

    def step(self) -> None:
        p = self.p
        cur = self.frames[self.current]
        nxt_index = (self.current + 1) % len(self.frames)
        nxt = self.frames[nxt_index]
        force, nearest = self.forces(nxt, cur[:, 4])

        x, y, status = cur[:, 0], cur[:, 1], cur[:, 4]
        tl, tr = self.timers[:, 0], self.timers[:, 1]
        leader = status > 0.5
        d2 = (y - y[nearest]) ** 2 + (x - x[nearest]) ** 2
        keep = leader & (tl > 0.0) & (d2 <= p.pd)
        demote = leader & ~keep
        refractory = ~leader & (tr > 0.0)
        free = ~leader & ~refractory
        turn = np.zeros(p.n, dtype=bool)
        turn[free] = p.probability > self.rng.random(np.count_nonzero(free))
        new_tl = np.where(keep, tl - p.dt, np.where(demote, 0.0, np.where(turn, p.pt, tl)))
        new_tr = np.where(demote, p.rt, np.where(refractory, np.maximum(tr - p.dt, 0.0), tr))

        # The delayed frame has been read in full; overwrite it with the new state.
        nxt[:, 2:4] = p.dt * force + cur[:, 2:4]
        nxt[:, 0:2] = p.dt * cur[:, 2:4] + cur[:, 0:2]
        nxt[:, 4] = np.where(keep | turn, 1.0, 0.0)
        self.timers = np.stack([new_tl, new_tr], axis=1)
        self.current = nxt_index


def agreement(n: int = 2000, steps: int = 50, seed: int = 42) -> float:
    """Largest position difference after `steps`, relative to the largest coordinate."""
    import murmurex

    params = murmurex.Parameters()
    params.kN_BIRDS = n
    params.kPROBABILITY = 0.0
    sim = murmurex.Simulation2d(params, murmurex.MT19937(seed))
    peer = NumpyFlock(FlockParameters(n=n, probability=0.0), sim.positions.copy(),
                      sim.velocities.copy())
    for _ in range(steps):
        sim.update()
        peer.step()
    ours = np.asarray(sim.positions)
    theirs = peer.state[:, 0:2]
    return float(np.max(np.abs(ours - theirs)) / np.max(np.abs(ours)))


if __name__ == "__main__":
    error = agreement()
    print(f"N = 2000, kPROBABILITY = 0, 50 steps: max relative position difference {error:.3e}")
    sys.exit(0 if error <= 1e-9 else 1)
