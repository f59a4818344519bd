"""Snapshots from Python: exact continuation, independent copies, and hostile bytes."""

import struct
import subprocess
import sys
import textwrap
import zlib

import numpy as np
import pytest

import murmurex
import murmurex_lab
from murmurex_lab import copy_simulation, restore, snapshot

HEADER = 2696
# Offsets of header fields (little-endian), as the format lays them out.
FORMAT_AT, N_AT, F_AT, C_AT, PARAMS_AT, SLOT_AT = 8, 28, 32, 36, 40, 2692


def churning(n, delay, buffer_cycles, **fields):
    """A small flock whose roles change often: leaders mid-persistence, refractory followers."""
    params = murmurex.Parameters()
    params.kN_BIRDS = n
    params.kM = min(4, n - 1)
    params.kDELAY = delay
    params.kBUFFER_CYCLES = buffer_cycles
    params.kPROBABILITY = 0.05
    params.kPT = 1.5
    params.kRT = 0.8
    params.kPD = 4000.0
    params.kBOX_SIZE = 20.0
    for name, value in fields.items():
        setattr(params, name, value)
    return params


def tree(capfd, sim):
    capfd.readouterr()
    sim.debug_tree()
    return capfd.readouterr().out


def frames(sim):
    return sim.states.copy(), sim.timers.copy()


# Random runs (N <= 16, ring lengths F = 2, 3 and 6) saved at random moments.
RANDOM_RUNS = [
    (int(n), delay, cycles, int(seed), int(saved_at))
    for n, (delay, cycles), seed, saved_at in zip(
        np.random.default_rng(2024).integers(2, 17, size=18),
        [(0.1, 1), (0.5, 2), (0.5, 5)] * 6,
        np.random.default_rng(7).integers(0, 2**32, size=18),
        np.random.default_rng(11).integers(0, 60, size=18),
    )
]


@pytest.mark.parametrize(("n", "delay", "cycles", "seed", "saved_at"), RANDOM_RUNS)
def test_restored_run_continues_bit_for_bit(capfd, n, delay, cycles, seed, saved_at):
    original = murmurex.Simulation2d(churning(n, delay, cycles), murmurex.MT19937(seed))
    for _ in range(saved_at):
        original.update()
    restored = restore(snapshot(original))
    for name in ("states", "timers"):
        np.testing.assert_array_equal(getattr(restored, name), getattr(original, name))
    # Like a freshly built simulation, a restored one has no tree until its next update.
    with pytest.raises(IndexError, match="no tree has been built yet"):
        restored.debug_tree(1)
    for step in range(1, 2 * (cycles + 1) + 15):
        original.update()
        restored.update()
        for mine, theirs in zip(frames(restored), frames(original)):
            np.testing.assert_array_equal(mine, theirs, err_msg=f"step {step} after the restore")
        assert tree(capfd, restored) == tree(capfd, original)
    assert snapshot(restored) == snapshot(original)


def test_random_moments_include_leaders_mid_persistence_and_refractory_birds():
    # The table above is meant to save with role timers running; make sure it does.
    leaders = refractory = 0
    for n, delay, cycles, seed, saved_at in RANDOM_RUNS:
        sim = murmurex.Simulation2d(churning(n, delay, cycles), murmurex.MT19937(seed))
        for _ in range(saved_at):
            sim.update()
        leaders += int(np.sum((sim.status > 0.5) & (sim.timers[:, 0] > 0)))
        refractory += int(np.sum(sim.timers[:, 1] > 0))
    assert leaders > 0 and refractory > 0


def test_copy_is_independent_and_never_aliases():
    original = murmurex.Simulation2d(churning(10, 0.5, 2), murmurex.MT19937(5))
    for _ in range(7):
        original.update()
    copy = copy_simulation(original)
    for name in ("states", "positions", "velocities", "status", "timers"):
        assert not np.shares_memory(getattr(copy, name), getattr(original, name)), name
    before = original.states.copy()
    for _ in range(5):
        copy.update()
    np.testing.assert_array_equal(original.states, before)
    copy.states[:, 0] = 1e9  # writing through one view leaves the other untouched
    np.testing.assert_array_equal(original.states, before)
    for _ in range(5):
        original.update()
    assert not np.array_equal(original.states, before)


def test_restore_reads_any_contiguous_bytes_like_object():
    sim = murmurex.Simulation2d(churning(6, 0.1, 1), murmurex.MT19937(1))
    data = snapshot(sim)
    assert isinstance(data, bytes)
    assert len(data) == HEADER + 56 * 6 * 2 + 4
    for form in (bytearray(data), memoryview(data)):
        np.testing.assert_array_equal(restore(form).states, sim.states)


@pytest.mark.parametrize(
    "data", ["text", 42, None, memoryview(bytes(range(256)) * 20)[::2]],
    ids=["str", "int", "None", "strided memoryview"],
)
def test_restore_refuses_objects_that_are_not_contiguous_bytes(data):
    with pytest.raises(TypeError):
        restore(data)


@pytest.mark.parametrize("sim", [None, 3, murmurex.Parameters(), object()],
                         ids=["None", "int", "Parameters", "object"])
def test_snapshot_refuses_other_objects(sim):
    with pytest.raises(TypeError, match="expected a murmurex.Simulation2d"):
        snapshot(sim)


def test_an_instance_without_an_engine_cannot_be_saved_or_copied():
    empty = murmurex.Simulation2d.__new__(murmurex.Simulation2d)
    for action in (snapshot, copy_simulation):
        with pytest.raises(TypeError, match="holds no simulation"):
            action(empty)


def test_a_simulation_advancing_on_another_thread_is_not_saved(refusals_while_advancing):
    params = murmurex.Parameters()
    params.kN_BIRDS = 20000
    sim = murmurex.Simulation2d(params, murmurex.MT19937(4))
    refusals = refusals_while_advancing(sim, [lambda: snapshot(sim), lambda: copy_simulation(sim)])
    assert refusals and set(refusals) == {"simulation is busy"}
    assert restore(snapshot(sim)) is not None  # saved once it is idle again


def test_subclass_instances_are_saved_and_restored_as_simulations():
    class Tagged(murmurex.Simulation2d):
        pass

    sim = Tagged(churning(5, 0.1, 1), murmurex.MT19937(2))
    assert type(restore(snapshot(sim))) is murmurex.Simulation2d


def test_build_info_names_compiler_flags_and_instruction_set():
    info = murmurex_lab.build_info()
    assert info["compiler"].split()[0] in {"GNU", "Clang", "AppleClang", "IntelLLVM"}
    assert "-ffp-contract=off" in info["flags"]
    assert info["isa"] in {"baseline", "avx2", "avx512"}
    assert info["version"] == murmurex_lab.__version__


# --- Hostile bytes: ValueError with one line, never a crash or a large allocation -------------


@pytest.fixture(scope="module")
def small():
    sim = murmurex.Simulation2d(churning(3, 0.3, 2), murmurex.MT19937(9))
    for _ in range(4):
        sim.update()
    return snapshot(sim)


def refused(data, match=None):
    with pytest.raises(ValueError, match=match) as caught:
        restore(data)
    assert "\n" not in str(caught.value)


def reseal(data):
    """The bytes with a correct checksum, so that only the checks behind it can refuse them."""
    data = bytearray(data)
    data[-4:] = struct.pack("<I", zlib.crc32(bytes(data[:-4])))
    return bytes(data)


def test_checksum_is_zlib_crc32_of_everything_before_it(small):
    assert struct.unpack("<I", small[-4:])[0] == zlib.crc32(small[:-4])
    assert reseal(small) == small


def test_every_truncation_is_refused(small):
    for length in range(len(small)):
        refused(small[:length])


def test_every_single_bit_flip_is_refused(small):
    for position in range(len(small)):
        damaged = bytearray(small)
        for bit in range(8):
            damaged[position] ^= 1 << bit
            refused(bytes(damaged))
            damaged[position] ^= 1 << bit


def poke(data, offset, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, offset, value)
    return bytes(data)


@pytest.mark.parametrize(
    ("offset", "fmt", "value", "match"),
    [
        (N_AT, "<i", 2**31 - 1, "declares"),  # a huge N must never be allocated on trust
        (F_AT, "<i", 2**31 - 1, "impossible sizes"),  # a ring longer than its capacity
        (N_AT, "<i", 0, "impossible sizes"),
        (N_AT, "<i", -5, "impossible sizes"),
        (PARAMS_AT, "<i", 4, "disagree with the parameters"),
        (C_AT, "<i", 9, "frame capacity"),
        (SLOT_AT, "<i", 3, "ring slot 3"),
        (SLOT_AT, "<i", -1, "ring slot -1"),
        (PARAMS_AT + 8 + 7 * 8, "<d", 0.0, "kTIMESTEP"),
    ],
)
def test_inconsistent_fields_are_refused_even_with_a_valid_checksum(small, offset, fmt, value, match):
    refused(reseal(poke(small, offset, fmt, value)), match)


def test_huge_declared_n_with_a_matching_parameter_is_refused(small):
    data = poke(poke(small, N_AT, "<i", 2**31 - 1), PARAMS_AT, "<i", 2**31 - 1)
    refused(reseal(data), "declares")


@pytest.mark.parametrize(
    ("damage", "match"),
    [
        (lambda d: b"XRMXSNAP" + d[8:], "magic"),
        (lambda d: poke(d, FORMAT_AT, "<I", 2), "format version 2 is not supported"),
        (lambda d: poke(d, FORMAT_AT, "<I", 0), "format version 0 is not supported"),
        (lambda d: d + b"\0", "declares"),
        (lambda d: d[:-1], "truncated"),
        (lambda d: b"", "truncated"),
    ],
    ids=["magic", "newer_format", "format_zero", "padded", "cut", "empty"],
)
def test_header_faults_are_named(small, damage, match):
    refused(damage(small), match)


# kDELAY and kTIMESTEP among the parameters: after kN_BIRDS and kM, then seven doubles on.
DELAY_AT, TIMESTEP_AT = PARAMS_AT + 8, PARAMS_AT + 8 + 7 * 8


@pytest.fixture(scope="module")
def twenty_birds():
    return snapshot(murmurex.Simulation2d(churning(20, 0.1, 1), murmurex.MT19937(4)))


def declaring_capacity(data, delay, timestep, capacity):
    """The snapshot with a history of `capacity` frames declared, consistently and sealed."""
    data = poke(poke(data, DELAY_AT, "<d", delay), TIMESTEP_AT, "<d", timestep)
    return reseal(poke(data, C_AT, "<i", capacity))


# In a child process, so that its peak resident memory is its own: the growth, in MB, over
# restoring a snapshot (and copying and stepping the result) or constructing a simulation.
MEMORY_SCRIPT = textwrap.dedent(
    """
    import resource, signal, sys
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    import murmurex
    from murmurex_lab import copy_simulation, restore
    def peak():
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    if sys.argv[1] == "restore":
        with open(sys.argv[2], "rb") as source:
            data = source.read()
        before = peak()
        sim = copy_simulation(restore(data))
    else:
        params = murmurex.Parameters()
        params.kN_BIRDS, params.kM, params.kDELAY = 2, 1, 1e6
        before = peak()
        sim = murmurex.Simulation2d(params, murmurex.MT19937(1))
    sim.update()
    sim.advance(3)
    print(round(peak() - before))
    """
)


@pytest.mark.timeout(120)
@pytest.mark.parametrize("how", ["restore", "construct"],
                         ids=["restore-20-birds-C-1000001", "construct-2-birds-kDELAY-1e6"])
def test_history_frames_past_the_ring_cost_no_memory(tmp_path, twenty_birds, how):
    # Both declare a million frames or more (1.1 GB of history) for a ring of two.
    source = tmp_path / "snapshot.bin"
    source.write_bytes(declaring_capacity(twenty_birds, 1e5, 0.1, 1_000_001))
    out = tmp_path / "out.txt"
    with open(out, "w") as sink:
        child = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, how, str(source)],
                               stdout=sink, stderr=subprocess.STDOUT, timeout=90, check=False)
    text = out.read_text()[:4096]
    assert child.returncode == 0, text
    assert int(text) < 30, f"{text.strip()} MB"


def test_a_history_beyond_the_machine_is_refused_in_one_line(twenty_birds):
    # 20 birds x 2147483647 frames: 2.4 TB, beyond any machine this runs on.
    refused(declaring_capacity(twenty_birds, 2147483646.0, 1.0, 2**31 - 1),
            r"^not a usable murmurex snapshot: its parameters cannot be run: kN_BIRDS = 20 with "
            r"a history of 2147483647 frames .* more than the .* of memory and swap of this machine$")
