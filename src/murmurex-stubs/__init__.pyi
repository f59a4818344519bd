"""The compiled back end of the flocking simulation."""

import numpy
import numpy.typing

# The runtime metaclass of every bound class is pybind11's own
# (pybind11_builtins.pybind11_type), which ships no stub; this stand-in keeps
# stubtest's metaclass check honest without exporting a public name.
class _pybind11_type(type): ...

class Parameters(metaclass=_pybind11_type):
    """Container for simulation constants and social force coefficients."""

    kN_BIRDS: int
    """Total number of agents (birds) in the simulation."""
    kM: int
    """Number of nearest topological neighbors each agent interacts with."""
    kDELAY: float
    """Reaction time delay (delta) in the differential equations."""
    kPT: float
    """Persistence Time: Max time an agent remains a leader."""
    kPD: float
    """Persistence Distance: Max distance from neighbors before losing leadership."""
    kRT: float
    """Refractory Time: Cooldown period before an agent can become a leader again."""
    kREP: float
    """Repulsion force coefficient (collision avoidance)."""
    kALI: float
    """Alignment force coefficient (velocity matching)."""
    kATT: float
    """Attraction force coefficient (flock cohesion)."""
    kTIMESTEP: float
    """Integration timestep (dt)."""
    kROUNDS: int
    """Number of simulation steps to run."""
    kPROBABILITY: float
    """Probability per step for a follower to trigger a turn (become leader)."""
    kBOX_SIZE: float
    """Size of the initial distribution area."""
    kEPSILON: float
    """Small constant to prevent division by zero in force calculations."""
    kBUFFER_CYCLES: int
    """History buffer size required to handle the time delay."""

    def __init__(self) -> None: ...

class MT19937(metaclass=_pybind11_type):
    """Mersenne Twister 19937 pseudo-random generator."""

    def __init__(self, seed: int) -> None:
        """Initialize the generator with a deterministic seed."""

class Simulation2d(metaclass=_pybind11_type):
    """The 2D simulation engine managing agent states and physics."""

    def __init__(
        self,
        params: Parameters,
        seed: MT19937,
        start_conditions: numpy.typing.ArrayLike | None = None,
    ) -> None:
        """Constructs the simulation. If start_conditions is None, agents are distributed randomly."""

    def update(self) -> None:
        """Calculates forces, updates velocities/positions, and handles leader transitions for one timestep."""

    def debug_tree(self, i: int = 0, indent: int = 0) -> None:
        """Prints a text representation of the internal KD-Tree for spatial neighbor lookups."""

    def advance(self, steps: int, threads: int = 1) -> None:
        """Runs `steps` updates in C++ with the same bits as `steps` calls of update(), without holding the interpreter lock, so simulations in different Python threads run in parallel. threads > 1 spreads the per-agent work of each step over that many worker threads; the result does not depend on it. Ctrl-C stops it after a whole step with KeyboardInterrupt. While it runs, every other call on this simulation raises RuntimeError; arrays taken from it earlier may show a step in progress. The exception a signal handler raises during it has an int attribute steps_done: the whole steps completed before it stopped."""

    @property
    def states(self) -> numpy.typing.NDArray[numpy.float64]:
        """Full (N, 5) state matrix: [X, Y, VX, VY, Status], read-only."""

    @property
    def positions(self) -> numpy.typing.NDArray[numpy.float64]:
        """View of (N, 2) agent coordinates, read-only."""

    @property
    def velocities(self) -> numpy.typing.NDArray[numpy.float64]:
        """Read-only view of (N, 2) velocity vectors."""

    @property
    def status(self) -> numpy.typing.NDArray[numpy.float64]:
        """Agent roles: 0.0 for Follower, 1.0 for Leader, read-only."""

    @property
    def timers(self) -> numpy.typing.NDArray[numpy.float64]:
        """Internal countdowns for leadership duration and refractory periods for followers, read-only."""
