"""`Simulation2d.advance`: the bits of update(), without the interpreter lock, on any thread count."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import murmurex
from murmurex_lab.recording.interrupts import Interrupted


def make(n=300, seed=3, **fields):
    params = murmurex.Parameters()
    params.kN_BIRDS = n
    params.kPROBABILITY = 0.02
    params.kPT = 2.0
    params.kRT = 1.0
    for name, value in fields.items():
        setattr(params, name, value)
    return murmurex.Simulation2d(params, murmurex.MT19937(seed))


def frame(sim):
    return sim.states.copy(), sim.timers.copy()


@pytest.mark.parametrize("threads", [1, 2, 3, 8])
@pytest.mark.parametrize(("n", "buffer_cycles"), [(12, 1), (300, 1), (6000, 2)])
def test_advance_gives_the_bits_of_update(n, buffer_cycles, threads):
    fields = {"kDELAY": 0.3, "kBUFFER_CYCLES": buffer_cycles}
    stepped, advanced = make(n, **fields), make(n, **fields)
    for chunk in (1, 7, 12):
        for _ in range(chunk):
            stepped.update()
        advanced.advance(chunk, threads=threads)
        for a, b in zip(frame(stepped), frame(advanced)):
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


def test_zero_steps_change_nothing():
    sim = make()
    before = frame(sim)
    sim.advance(0)
    assert all(np.array_equal(a, b) for a, b in zip(before, frame(sim)))


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ((-1,), "steps must be at least 0, got -1"),
        ((1, 0), "threads must be between 1 and 1024, got 0"),
        ((1, -3), "threads must be between 1 and 1024, got -3"),
        ((1, 100000), "threads must be between 1 and 1024, got 100000"),
        ((2**70,), "steps must fit in a 64-bit integer"),
        ((1, 2**70), "threads must fit in a 64-bit integer"),
    ],
)
def test_bad_arguments_are_value_errors_naming_the_argument(args, message):
    sim = make()
    before = frame(sim)
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        sim.advance(*args)
    assert all(np.array_equal(a, b) for a, b in zip(before, frame(sim)))


@pytest.mark.parametrize("value", [1.5, "3", None])
def test_non_integers_are_type_errors(value):
    with pytest.raises(TypeError):
        make().advance(value)


def test_bad_neighbour_count_is_the_update_error_and_changes_nothing():
    sim = make(n=5, kM=5)
    before = frame(sim)
    with pytest.raises(ValueError) as from_update:
        sim.update()
    with pytest.raises(ValueError) as from_advance:
        sim.advance(3, threads=2)
    assert str(from_advance.value) == str(from_update.value)
    assert all(np.array_equal(a, b) for a, b in zip(before, frame(sim)))


def test_other_calls_are_refused_while_advance_runs(refusals_while_advancing):
    sim = make(n=20000)
    calls = (sim.update, lambda: sim.states, lambda: sim.debug_tree(-1), lambda: sim.advance(1))
    refusals = refusals_while_advancing(sim, calls)
    assert refusals and set(refusals) == {"simulation is busy"}
    sim.update()  # usable again afterwards


def test_two_simulations_advance_in_parallel_threads_with_the_serial_bits():
    serial = [make(4000, seed=s) for s in (1, 2)]
    for sim in serial:
        sim.advance(15)
    parallel = [make(4000, seed=s) for s in (1, 2)]
    threads = [threading.Thread(target=sim.advance, args=(15,)) for sim in parallel]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(serial, parallel):
        assert np.array_equal(a.states, b.states) and np.array_equal(a.timers, b.timers)


@pytest.mark.skipif(os.name != "posix", reason="sends SIGINT")
def test_ctrl_c_stops_advance_at_a_whole_step():
    script = textwrap.dedent(
        """
        import signal, sys, murmurex
        # A suite started in the background (nohup, a shell job) passes SIGINT on ignored.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        p = murmurex.Parameters(); p.kN_BIRDS = 2000
        sim = murmurex.Simulation2d(p, murmurex.MT19937(1))
        print("ready", flush=True)
        try:
            sim.advance(10**9)
        except KeyboardInterrupt:
            sim.update()  # the simulation is whole and usable
            print("interrupted", flush=True)
        """
    )
    with subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True) as proc:
        try:
            assert proc.stdout.readline().strip() == "ready"
            time.sleep(0.5)
            proc.send_signal(signal.SIGINT)
            out, _ = proc.communicate(timeout=300)
        finally:
            proc.kill()
    assert proc.returncode == 0
    assert out.strip() == "interrupted"


class _Stop(Exception):
    pass


class _Sealed(Exception):
    """An exception that takes no new attribute."""

    def __setattr__(self, name, value):
        raise AttributeError(name)


@pytest.fixture
def alarm():
    """``alarm(exception)``: SIGALRM in 50 ms, its handler raising ``exception``; the timer and
    the handler are put back afterwards."""
    previous = signal.getsignal(signal.SIGALRM)

    def arm(exception):
        def handler(signum, frame):
            raise exception

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.05)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs SIGALRM timers")
@pytest.mark.timeout(60)
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("kind", [KeyboardInterrupt, _Stop, Interrupted])
def test_an_exception_raised_in_advance_names_the_steps_done(alarm, kind, threads):
    sim, fresh = make(), make()
    exception = kind(signal.SIGALRM) if kind is Interrupted else kind()
    alarm(exception)
    # Unstopped, these steps take seconds; the alarm comes after a few hundredths.
    with pytest.raises(kind) as caught:
        sim.advance(20000, threads=threads)
    assert caught.value is exception
    done = caught.value.steps_done
    assert type(done) is int and 0 < done < 20000
    fresh.advance(done)
    for a, b in zip(frame(fresh), frame(sim)):
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.skipif(not hasattr(signal, "setitimer"), reason="needs SIGALRM timers")
@pytest.mark.timeout(60)
def test_an_exception_that_takes_no_attribute_is_raised_unchanged(alarm):
    sim = make()
    exception = _Sealed("stop")
    alarm(exception)
    with pytest.raises(_Sealed) as caught:
        sim.advance(20000)
    assert caught.value is exception and not hasattr(caught.value, "steps_done")
    sim.update()  # the simulation is whole and usable


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc and sets RLIMIT_AS")
@pytest.mark.skipif(
    bool(os.environ.get("MURMUREX_SANITIZED")),
    reason="the sanitizers map terabytes of shadow memory: a cap on the address space stops them first",
)
@pytest.mark.parametrize("threads", [64, 1024])
def test_a_team_the_os_starts_only_in_part_gives_the_serial_bits(threads):
    # The child caps its address space a little above what it already maps, so the OS refuses
    # most of the threads' stacks: advance must still finish (it used to sleep forever) with the
    # bits of one thread, and the simulation stays usable.
    script = textwrap.dedent(
        f"""
        import resource, sys
        import numpy as np, murmurex
        def make():
            p = murmurex.Parameters(); p.kN_BIRDS = 20000
            return murmurex.Simulation2d(p, murmurex.MT19937(5))
        serial, capped = make(), make()
        serial.advance(4)
        capped.advance(1)
        with open("/proc/self/status") as status:
            mapped = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        # Room for the step's own work and a few stacks, not for {threads}.
        resource.setrlimit(resource.RLIMIT_AS, (mapped + 96 * 2**20, resource.RLIM_INFINITY))
        capped.advance(2, threads={threads})
        capped.advance(1, threads={threads})
        same = np.array_equal(serial.states.view(np.uint64), capped.states.view(np.uint64))
        print("same" if same else "different", flush=True)
        """
    )
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "same"
