"""The flocking model as a performance-minded user would write it in Numba.

Single-threaded `@njit` kernels over one column per quantity. The K nearest
neighbours come from a brute-force scan below BRUTE_FORCE_BELOW agents and
from a uniform grid of about two agents per cell above, searched ring by ring
around each agent's cell; whichever is faster at that size. Run on its own,
this script shows that it is the same model as murmurex:

    python bench/numba_peer.py [N ...]

sets kPROBABILITY to 0 and checks that positions and velocities after 20
steps are bit-identical to murmurex's, with both neighbour searches.
"""

from __future__ import annotations

import math
import sys
from pathlib import Path

import numpy as np
from numba import njit

if str(Path(__file__).parent) not in sys.path:
    sys.path.append(str(Path(__file__).parent))
from numpy_peer import FlockParameters  # noqa: E402

# Below this many agents a full scan beats building and searching a grid
# (measured: about equal at 50-60 agents on a shared 2-core x86-64).
BRUTE_FORCE_BELOW = 60
AGENTS_PER_CELL = 2.0

X, Y, VX, VY, STATUS = range(5)


@njit(cache=True)
def _insert(d2, j, best_d2, best_j, count, k):
    """Put candidate j into the ascending K-list; returns the new count.

    The caller tests `count < k or d2 < best_d2[k - 1]` first: most candidates
    fail it, and the test is cheaper inline than a call.
    """
    if count < k:
        pos = count
        count += 1
    else:
        pos = k - 1
    while pos > 0 and best_d2[pos - 1] > d2:
        best_d2[pos] = best_d2[pos - 1]
        best_j[pos] = best_j[pos - 1]
        pos -= 1
    best_d2[pos] = d2
    best_j[pos] = j
    return count


@njit(cache=True)
def _agent_force(p, best_j, k, x, y, vx, vy, alpha, att, rep, eps, follower):
    """Social force on the agent at index p from its neighbours, nearest first.

    Each sum starts with its first term (not 0.0 + term), which keeps -0.0.
    """
    px = x[p]
    py = y[p]
    pvx = vx[p]
    pvy = vy[p]
    rx = 0.0
    ry = 0.0
    sx = 0.0
    sy = 0.0
    for m in range(k):
        j = best_j[m]
        dx = x[j] - px
        dy = y[j] - py
        wx = vx[j] - pvx
        wy = vy[j] - pvy
        q = (dx * dx + dy * dy) + eps
        tx = dx / q
        ty = dy / q
        ux = alpha * wx + att * dx
        uy = alpha * wy + att * dy
        if m == 0:
            rx, ry, sx, sy = tx, ty, ux, uy
        else:
            rx += tx
            ry += ty
            sx += ux
            sy += uy
    return rep * rx + follower * sx, rep * ry + follower * sy


@njit(cache=True)
def _forces_brute(delayed, status, k, alpha, att, rep, eps, fx, fy, nearest):
    x, y, vx, vy = delayed[X], delayed[Y], delayed[VX], delayed[VY]
    n = x.shape[0]
    best_d2 = np.empty(k)
    best_j = np.empty(k, np.int64)
    for i in range(n):
        count = 0
        xi = x[i]
        yi = y[i]
        for j in range(n):
            if j != i:
                dx = x[j] - xi
                dy = y[j] - yi
                d2 = dx * dx + dy * dy
                if count < k or d2 < best_d2[k - 1]:
                    count = _insert(d2, j, best_d2, best_j, count, k)
        nearest[i] = best_j[0]
        fx[i], fy[i] = _agent_force(i, best_j, k, x, y, vx, vy, alpha, att, rep, eps,
                                    1.0 - status[i])


@njit(cache=True)
def _forces_grid(delayed, status, k, alpha, att, rep, eps, fx, fy, nearest, per_cell):
    x, y, vx, vy = delayed[X], delayed[Y], delayed[VX], delayed[VY]
    n = x.shape[0]
    x0 = x.min()
    y0 = y.min()
    width = x.max() - x0
    height = y.max() - y0
    # Cells of about per_cell agents over the bounding box; the second bound
    # keeps a flat flock (zero height) from asking for a cell per ulp.
    side = max(math.sqrt(per_cell * width * height / n), max(width, height) / n)
    if not side > 0.0:
        side = 1.0
    nx = int(width / side) + 1
    ny = int(height / side) + 1

    # Counting sort into cells; agents and their data are copied in cell
    # order so that a cell's agents sit side by side in memory.
    cell = np.empty(n, np.int64)
    start = np.zeros(nx * ny + 1, np.int64)
    for i in range(n):
        cx = min(int((x[i] - x0) / side), nx - 1)
        cy = min(int((y[i] - y0) / side), ny - 1)
        cell[i] = cy * nx + cx
        start[cell[i] + 1] += 1
    for c in range(nx * ny):
        start[c + 1] += start[c]
    fill = start[:-1].copy()
    order = np.empty(n, np.int64)
    for i in range(n):
        order[fill[cell[i]]] = i
        fill[cell[i]] += 1
    sx = np.empty(n)
    sy = np.empty(n)
    svx = np.empty(n)
    svy = np.empty(n)
    for p in range(n):
        i = order[p]
        sx[p] = x[i]
        sy[p] = y[i]
        svx[p] = vx[i]
        svy[p] = vy[i]

    best_d2 = np.empty(k)
    best_j = np.empty(k, np.int64)
    slack = 1e-9 * side  # the cell assignment rounds; never trust the last ulp of a bound
    for c in range(nx * ny):
        cy = c // nx
        cx = c - cy * nx
        for p in range(start[c], start[c + 1]):
            px = sx[p]
            py = sy[p]
            count = 0
            r = 0
            while True:
                lo_x = cx - r
                hi_x = cx + r
                lo_y = cy - r
                hi_y = cy + r
                for gy in range(max(lo_y, 0), min(hi_y, ny - 1) + 1):
                    edge_row = gy == lo_y or gy == hi_y
                    step = 1 if edge_row else 2 * r
                    gx = lo_x
                    while gx <= hi_x:
                        if 0 <= gx < nx:
                            g = gy * nx + gx
                            for q in range(start[g], start[g + 1]):
                                if q != p:
                                    dx = sx[q] - px
                                    dy = sy[q] - py
                                    d2 = dx * dx + dy * dy
                                    if count < k or d2 < best_d2[k - 1]:
                                        count = _insert(d2, q, best_d2, best_j, count, k)
                        gx += step
                # Distance from the agent to the nearest cell not yet scanned.
                bound = np.inf
                if lo_x > 0:
                    bound = min(bound, px - (x0 + lo_x * side))
                if hi_x < nx - 1:
                    bound = min(bound, x0 + (hi_x + 1) * side - px)
                if lo_y > 0:
                    bound = min(bound, py - (y0 + lo_y * side))
                if hi_y < ny - 1:
                    bound = min(bound, y0 + (hi_y + 1) * side - py)
                if bound == np.inf:
                    break
                bound -= slack
                if count == k and bound > 0.0 and best_d2[k - 1] <= bound * bound:
                    break
                r += 1
            i = order[p]
            nearest[i] = order[best_j[0]]
            fx[i], fy[i] = _agent_force(p, best_j, k, sx, sy, svx, svy, alpha, att, rep, eps,
                                        1.0 - status[i])


@njit(cache=True)
def _roles_and_integrate(cur, nxt, timers, timers_next, fx, fy, nearest, dt, pt, pd, rt,
                         probability):
    x, y, vx, vy, status = cur[X], cur[Y], cur[VX], cur[VY], cur[STATUS]
    n = x.shape[0]
    for i in range(n):
        tl = timers[0, i]
        tr = timers[1, i]
        if status[i] > 0.5:
            c = nearest[i]
            ddy = y[i] - y[c]
            ddx = x[i] - x[c]
            if tl > 0.0 and ddy * ddy + ddx * ddx <= pd:
                nxt[STATUS, i] = 1.0
                timers_next[0, i] = tl - dt
                timers_next[1, i] = tr
            else:
                nxt[STATUS, i] = 0.0
                timers_next[0, i] = 0.0
                timers_next[1, i] = rt
        elif tr > 0.0:
            nxt[STATUS, i] = 0.0
            timers_next[0, i] = tl
            timers_next[1, i] = max(tr - dt, 0.0)
        else:
            # One draw per free follower in agent order; Numba's own MT19937.
            if probability > np.random.random():
                nxt[STATUS, i] = 1.0
                timers_next[0, i] = pt
            else:
                nxt[STATUS, i] = 0.0
                timers_next[0, i] = tl
            timers_next[1, i] = tr
    # Every read of the delayed frame is done: overwrite it with the new state.
    for i in range(n):
        nxt[VX, i] = dt * fx[i] + vx[i]
        nxt[VY, i] = dt * fy[i] + vy[i]
        nxt[X, i] = dt * vx[i] + x[i]
        nxt[Y, i] = dt * vy[i] + y[i]


@njit(cache=True)
def _step(frames, timers, current, use_grid, k, alpha, att, rep, eps, dt, pt, pd, rt,
          probability, fx, fy, nearest, per_cell):
    nxt = (current + 1) % frames.shape[0]
    delayed = frames[nxt]
    status = frames[current, STATUS]
    if use_grid:
        _forces_grid(delayed, status, k, alpha, att, rep, eps, fx, fy, nearest, per_cell)
    else:
        _forces_brute(delayed, status, k, alpha, att, rep, eps, fx, fy, nearest)
    _roles_and_integrate(frames[current], delayed, timers[current], timers[nxt], fx, fy,
                         nearest, dt, pt, pd, rt, probability)
    return nxt


@njit(cache=True)
def _seed(seed):
    np.random.seed(seed)


class NumbaFlock:
    """Delayed social forces from the K nearest neighbours, with leaders."""

    def __init__(self, p: FlockParameters, positions: np.ndarray, velocities: np.ndarray,
                 seed: int = 0, method: str | None = None) -> None:
        if method is None:
            method = "brute" if p.n < BRUTE_FORCE_BELOW else "grid"
        if method not in ("brute", "grid"):
            raise ValueError(f"method must be 'brute' or 'grid', got {method!r}")
        self.p = p
        self.method = method
        ring = p.delay_steps + 1
        # Ring of frames, each row one quantity over all agents (contiguous columns).
        self.frames = np.zeros((ring, 5, p.n))
        self.frames[:, X:Y + 1] = np.asarray(positions, dtype=np.float64).T
        self.frames[:, VX:VY + 1] = np.asarray(velocities, dtype=np.float64).T
        self.timers = np.zeros((ring, 2, p.n))
        self.current = 0
        self.fx = np.empty(p.n)
        self.fy = np.empty(p.n)
        self.nearest = np.empty(p.n, np.int64)
        _seed(seed)

    @property
    def positions(self) -> np.ndarray:
        return self.frames[self.current, X:Y + 1].T

    def step(self, count: int = 1) -> None:
        p = self.p
        for _ in range(count):
            self.current = _step(self.frames, self.timers, self.current,
                                 self.method == "grid", p.k, p.ali / p.k, p.att, -p.rep,
                                 p.epsilon, p.dt, p.pt, p.pd, p.rt, p.probability, self.fx,
                                 self.fy, self.nearest, AGENTS_PER_CELL)


def agreement(n: int, steps: int = 20, seed: int = 42, method: str | None = None,
              **peer_overrides: float) -> int:
    """Number of position and velocity values that differ in any bit from murmurex.

    Both run `steps` steps from murmurex's random placement with kPROBABILITY
    = 0; `peer_overrides` changes fields of the peer's FlockParameters only.
    """
    import murmurex

    params = murmurex.Parameters()
    params.kN_BIRDS = n
    params.kPROBABILITY = 0.0
    sim = murmurex.Simulation2d(params, murmurex.MT19937(seed))
    peer_params = FlockParameters(n=n, probability=0.0, **peer_overrides)  # type: ignore[arg-type]
    peer = NumbaFlock(peer_params, sim.positions.copy(), sim.velocities.copy(), method=method)
    for _ in range(steps):
        sim.update()
    peer.step(steps)
    ours = np.ascontiguousarray(sim.states[:, X:VY + 1].T)
    theirs = peer.frames[peer.current, X:VY + 1]
    return int(np.count_nonzero(ours.view(np.uint64) != theirs.view(np.uint64)))


if __name__ == "__main__":
    sizes = [int(a) for a in sys.argv[1:]] or [50, 300, 2000]
    failed = 0
    for n in sizes:
        for method in ("brute", "grid"):
            differ = agreement(n, method=method)
            failed += differ != 0
            print(f"N = {n}, {method}, kPROBABILITY = 0, 20 steps: "
                  f"{differ} of {4 * n} position and velocity values differ from murmurex")
    sys.exit(1 if failed else 0)
