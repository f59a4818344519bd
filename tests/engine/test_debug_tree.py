"""The KD-tree dump from Python: text, node selection, indentation, argument errors."""

import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import murmurex

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)

# 40 agents at X = id, Y = 0: a root split at 15, then a split at 27.
FORTY_IN_A_ROW = [
    "[NODE 0] Split Dim: 0 Value: 15",
    "  [LEAF] pos: 0 count: 15 (IDs: 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14)",
    "  [NODE 2] Split Dim: 0 Value: 27",
    "    [LEAF] pos: 15 count: 12 (IDs: 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26)",
    "    [LEAF] pos: 27 count: 13 (IDs: 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39)",
]

NODE_LINE = re.compile(r"\[NODE (\d+)\] Split Dim: ([01]) Value: (\S+)")
LEAF_LINE = re.compile(r"\[LEAF\] pos: (\d+) count: (\d+) \(IDs: (\d+(?:, \d+)*)\)")


def make_sim(start, **fields):
    start = np.asarray(start, dtype=np.float64)
    params = murmurex.Parameters()
    params.kN_BIRDS = len(start)
    for name, value in fields.items():
        setattr(params, name, value)
    return murmurex.Simulation2d(params, murmurex.MT19937(1), start)


def row_of_forty():
    start = np.zeros((40, 4))
    start[:, 0] = np.arange(40)
    # Moving agents: the tree must come from the delayed frame (the start), not from S1.
    start[:, 2] = 3.0
    return make_sim(start)


def dump(capfd, sim, *args, **kwargs):
    capfd.readouterr()
    sim.debug_tree(*args, **kwargs)
    return capfd.readouterr().out


def parse_subtree(lines, at, depth, leaves, node_ids):
    """Checks one preorder subtree starting at lines[at]; returns (next line, agent count)."""
    line = lines[at]
    text = line.lstrip(" ")
    assert len(line) - len(text) == 2 * depth, line
    node = NODE_LINE.fullmatch(text)
    if node:
        node_ids.append(int(node[1]))
        after_left, left = parse_subtree(lines, at + 1, depth + 1, leaves, node_ids)
        after_right, right = parse_subtree(lines, after_left, depth + 1, leaves, node_ids)
        assert left + right > 16, "a run of 16 or fewer agents is a leaf"
        return after_right, left + right
    leaf = LEAF_LINE.fullmatch(text)
    assert leaf, line
    first, count = int(leaf[1]), int(leaf[2])
    ids = [int(x) for x in leaf[3].split(", ")]
    assert 1 <= count <= 16 and len(ids) == count
    leaves.append((first, count, ids))
    return at + 1, count


def test_dump_after_update_is_a_preorder_of_the_whole_tree(capfd):
    sim = murmurex.Simulation2d(murmurex.Parameters(), murmurex.MT19937(8))
    sim.update()
    lines = dump(capfd, sim).splitlines()

    leaves, node_ids = [], []
    end, total = parse_subtree(lines, 0, 0, leaves, node_ids)
    assert end == len(lines)
    assert total == 200
    assert node_ids[0] == 0
    assert len(set(node_ids)) == len(node_ids) and max(node_ids) < len(lines)
    # Preorder meets the leaves in tree order: their runs tile 0 .. N - 1.
    counts = [count for _, count, _ in leaves]
    assert [first for first, _, _ in leaves] == [sum(counts[:k]) for k in range(len(counts))]
    assert sorted(i for _, _, ids in leaves for i in ids) == list(range(200))

    # One line per node: ids 0 .. lines - 1 exist, the next one does not.
    assert dump(capfd, sim, len(lines) - 1) != ""
    with pytest.raises(IndexError):
        sim.debug_tree(len(lines))


def test_forty_agents_in_a_row_print_the_expected_tree(capfd):
    sim = row_of_forty()
    sim.update()
    assert dump(capfd, sim) == "\n".join(FORTY_IN_A_ROW) + "\n"


@pytest.mark.parametrize(
    "args, expected",
    [
        ((2,), [line[2:] for line in FORTY_IN_A_ROW[2:]]),
        ((3,), [FORTY_IN_A_ROW[3].lstrip()]),
        ((0, 2), ["    " + line for line in FORTY_IN_A_ROW]),
        ((2, 1), [line for line in FORTY_IN_A_ROW[2:]]),
        # Levels at or below zero get no spaces.
        ((0, -1), [line[2:] if line[2:3] == " " else line.lstrip() for line in FORTY_IN_A_ROW]),
        ((0, -5), [line.lstrip() for line in FORTY_IN_A_ROW]),
        ((-1,), []),
        ((-1, 5), []),
    ],
)
def test_dump_starts_at_the_given_node_and_indent(capfd, args, expected):
    sim = row_of_forty()
    sim.update()
    out = dump(capfd, sim, *args)
    assert out.splitlines() == expected
    assert out == "".join(line + "\n" for line in expected)


def test_dump_takes_keyword_arguments(capfd):
    sim = row_of_forty()
    sim.update()
    assert dump(capfd, sim, i=2, indent=1) == dump(capfd, sim, 2, 1)
    assert dump(capfd, sim, indent=1) == dump(capfd, sim, 0, 1)
    assert dump(capfd, sim, i=4) == FORTY_IN_A_ROW[4].lstrip() + "\n"


def test_small_population_is_a_single_leaf(capfd):
    sim = make_sim(np.random.default_rng(2).uniform(-1.0, 1.0, size=(5, 4)), kM=2)
    sim.update()
    assert dump(capfd, sim) == "[LEAF] pos: 0 count: 5 (IDs: 0, 1, 2, 3, 4)\n"


@pytest.mark.parametrize("node", [0, 1, 5, -2, INT32_MAX, INT32_MIN])
def test_dump_before_first_update_accepts_only_minus_one(capfd, node):
    sim = row_of_forty()
    assert dump(capfd, sim, -1) == ""
    with pytest.raises(IndexError):
        sim.debug_tree(node)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("node", [5, 6, 100, -2, INT32_MAX, INT32_MIN])
def test_dump_refuses_ids_outside_the_current_tree(capfd, node):
    sim = row_of_forty()
    sim.update()
    capfd.readouterr()
    with pytest.raises(IndexError):
        sim.debug_tree(node, 1)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((1.5,), {}),
        (("0",), {}),
        ((None,), {}),
        ((INT32_MAX + 1,), {}),
        ((INT32_MIN - 1,), {}),
        ((0, 2**31), {}),
        ((0, 0.0), {}),
        ((0, 0, 0), {}),
        ((), {"node": 0}),
    ],
)
def test_dump_rejects_bad_arguments(capfd, args, kwargs):
    sim = row_of_forty()
    sim.update()
    capfd.readouterr()
    with pytest.raises(TypeError):
        sim.debug_tree(*args, **kwargs)
    assert capfd.readouterr().out == ""


def test_update_takes_no_arguments():
    sim = row_of_forty()
    with pytest.raises(TypeError):
        sim.update(1)


@pytest.mark.parametrize(
    "method, doc",
    [
        (
            "update",
            "update(self: murmurex.Simulation2d) -> None\n\n"
            "Calculates forces, updates velocities/positions, and handles leader transitions "
            "for one timestep.\n",
        ),
        (
            "debug_tree",
            "debug_tree(self: murmurex.Simulation2d, "
            "i: typing.SupportsInt | typing.SupportsIndex = 0, "
            "indent: typing.SupportsInt | typing.SupportsIndex = 0) -> None\n\n"
            "Prints a text representation of the internal KD-Tree for spatial neighbor lookups.\n",
        ),
    ],
)
def test_method_signatures_and_docstrings(method, doc):
    assert getattr(murmurex.Simulation2d, method).__doc__ == doc


def _discard(stream) -> None:
    while stream.read(1 << 16):
        pass


@pytest.mark.skipif(sys.platform == "win32", reason="sends SIGINT")
def test_ctrl_c_stops_a_dump_that_would_print_for_minutes():
    # An indent near 2**31 is gigabytes of spaces on the first line alone. Standard output
    # is a pipe nobody reads yet, so the dump blocks as a slow terminal would.
    script = textwrap.dedent(
        """
        import os, signal, sys, tempfile, murmurex
        # A suite started in the background (nohup, a shell job) passes SIGINT on ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        p = murmurex.Parameters(); p.kN_BIRDS = 50
        sim = murmurex.Simulation2d(p, murmurex.MT19937(1))
        sim.update()
        os.write(2, b"ready\\n")
        try:
            sim.debug_tree(0, 2**31 - 1)
            os.write(2, b"finished\\n")
        except KeyboardInterrupt:
            os.write(2, b"interrupted\\n")
        # A later dump still prints: the interrupted write left no error behind.
        with tempfile.TemporaryFile() as sink:
            os.dup2(sink.fileno(), 1)
            sim.debug_tree()
            sink.seek(0)
            os.write(2, b"printed again\\n" if sink.read().startswith(b"[NODE 0]") else b"silent\\n")
        """
    )
    with subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE
    ) as proc:
        # Drained and dropped once signalled: a dump that goes on must fail the test on its
        # timeout, never fill the test's memory.
        drain = threading.Thread(target=_discard, args=(proc.stdout,), daemon=True)
        try:
            assert proc.stderr.readline().strip() == b"ready"
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            drain.start()
            proc.wait(timeout=60)
            err = proc.stderr.read(4096)
        finally:
            proc.kill()
            proc.wait()
            if drain.is_alive():
                drain.join(timeout=10)
    assert err.split() == [b"interrupted", b"printed", b"again"], err
