// murmurex_lab._native's run loops: a block of records, and a sweep's run,
// stepped and measured in C++ with the interpreter lock released throughout.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "busy_guard.hpp"
#include "checked_caster.hpp"
#include "lab_registration.hpp"
#include "../loops/record_loop.hpp"
#include "../loops/summary_loop.hpp"
#include "../measures/workspace.hpp"

namespace py = pybind11;

namespace murmurex::bindings {

namespace {

using murmurex::Simulation2d;

// Checked before the counts are narrowed to int, so those casts cannot lose a value.
constexpr std::int64_t kMaxThreads = 1024;

// Asked between steps. `stop` is None or a one-byte array whose first byte,
// once set, stops the loop: read without the interpreter lock at every step.
// On the main thread, every few milliseconds (at most every tenth of a second)
// it also takes the lock briefly to run the signal handlers: often enough for
// Ctrl-C, rarely enough to cost nothing. Other threads get no signals, so there the lock is never taken: a
// sweep's runs on a cluster's worker threads never wait for it.
class Poll {
public:
    // Must run with the interpreter lock held, since it inspects Python objects and imports a
    // module. Both run functions therefore build their Poll before they release the lock.
    explicit Poll(const py::object& stop) {
        if (!stop.is_none()) {
            auto flag = py::reinterpret_borrow<py::array>(stop);
            // The type test comes first, so size() is asked only of something known to be an
            // array.
            if (!py::isinstance<py::array_t<std::uint8_t>>(stop) || flag.size() < 1) {
                throw py::type_error("stop must be None or a uint8 array of at least one byte");
            }
            // The loop reads this raw pointer without touching Python, and held_ keeps the array
            // alive meanwhile. The volatile makes each step read memory again, so a byte set by
            // another thread during the run is seen.
            flag_ = static_cast<volatile const std::uint8_t*>(flag.data());
            held_ = stop;
        }
        const py::object threading = py::module_::import("threading");
        const py::object main_ident = threading.attr("main_thread")().attr("ident");
        main_thread_ = main_ident.equal(threading.attr("get_ident")());
    }

    // Returns true to go on and false to stop. The flag is tested before the thread check, so it
    // works on every thread. The two reasons for stopping are kept apart because a signal leaves
    // an exception to raise, while the flag does not.
    bool operator()() {
        if (flag_ != nullptr && *flag_ != 0) {
            stopped_ = true;
            return false;
        }
        if (!main_thread_) return true;
        const auto now = Clock::now();
        // Between checks the main thread pays only for a clock read.
        if (now < next_) return true;
        py::gil_scoped_acquire acquire;
        // Another thread holding the lock (the run's block writer) made this check wait: look
        // less often while it does, so that the steps wait at most a fifth of the time.
        const auto got = Clock::now();
        // Waiting 1 ms for the lock keeps the 5 ms period, waiting 10 ms sets the next check 40 ms
        // later, and waiting 50 ms would ask for 200 ms but gets the 100 ms cap, so that Ctrl-C is
        // still noticed soon.
        next_ = got + std::min(kLongestPeriod, std::max<Clock::duration>(kPeriod, 4 * (got - now)));
        // A nonzero result means a Python handler raised. The exception stays pending in this
        // thread until the caller raises it, after the loop has unwound and the lock is held
        // again.
        if (PyErr_CheckSignals() != 0) {
            signalled_ = true;
            return false;
        }
        return true;
    }

    // A handler raised: the exception is pending in the interpreter.
    bool signalled() const { return signalled_; }
    bool stopped() const { return stopped_; }

private:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kPeriod = std::chrono::milliseconds(5);
    static constexpr Clock::duration kLongestPeriod = std::chrono::milliseconds(100);
    py::object held_;
    volatile const std::uint8_t* flag_ = nullptr;
    bool main_thread_ = true;
    // The first check is due one period after construction, so a run shorter than 5 ms never takes
    // the lock here.
    Clock::time_point next_ = Clock::now() + kPeriod;
    bool signalled_ = false;
    bool stopped_ = false;
};

void check_threads(std::int64_t threads) {
    if (threads < 1 || threads > kMaxThreads) {
        throw py::value_error("threads must be between 1 and " + std::to_string(kMaxThreads) +
                              ", got " + std::to_string(threads));
    }
}

// Leaving out forcecast makes the element type and the C layout conditions to meet, not
// conversions to perform.
template <typename T>
using Array = py::array_t<T, py::array::c_style>;

// Checks an output array and returns its data pointer. Zero columns asks for a 1-D array of the
// given rows, otherwise the shape must be exactly rows by columns. The pointer owns nothing: the
// caller must hold the array for as long as it is used.
template <typename T>
T* writable(Array<T>& a, std::size_t rows, std::size_t columns, const char* name) {
    const bool fits = columns == 0 ? a.ndim() == 1 && static_cast<std::size_t>(a.shape(0)) == rows
                                   : a.ndim() == 2 && static_cast<std::size_t>(a.shape(0)) == rows &&
                                         static_cast<std::size_t>(a.shape(1)) == columns;
    if (!fits || !a.writeable()) {
        throw py::value_error(std::string(name) + " does not have the shape of the block");
    }
    return a.mutable_data();
}

// Arrays given as objects are taken as they are: converting them would
// write into copies.
template <typename T>
Array<T> exact(const py::handle& object, const char* name) {
    // check_ tests the type and layout without converting, so the borrowed handle refers to the
    // caller's own memory and results written there are visible in Python.
    if (!Array<T>::check_(object)) {
        throw py::type_error(std::string(name) + " must be a C-contiguous array of " +
                             py::str(py::dtype::of<T>()).cast<std::string>());
    }
    return py::reinterpret_borrow<Array<T>>(object);
}

// These strings are what Python callers receive, so they must match the ones listed in the
// docstring below.
const char* end_name(loops::BlockEnd end) {
    switch (end) {
        case loops::BlockEnd::kDone: return "done";
        case loops::BlockEnd::kInterrupted: return "interrupted";
        case loops::BlockEnd::kNonFinite: return "nonfinite";
        case loops::BlockEnd::kOverflowed: return "overflowed";
    }
    return "done";
}

// Works in three stages: with the lock held, it checks every array and collects raw pointers into
// a block; then it runs the loop without the lock; then it takes the lock back and reports. A bad
// argument thus fails before the simulation is touched. The array handles are locals of this
// function, which keeps the memory behind the pointers alive throughout.
py::str record_block(Simulation2d& sim, const py::handle& targets_arg, const py::handle& xi_due_arg,
                     const py::handle& time_arg, const py::tuple& frames,
                     const py::object& observables, const py::handle& progress_arg,
                     std::int64_t threads, const py::object& stop, std::int64_t xi_threads) {
    check_threads(threads);
    check_threads(xi_threads);
    auto targets = exact<std::int64_t>(targets_arg, "targets");
    auto xi_due = exact<bool>(xi_due_arg, "xi_due");
    auto time = exact<std::int64_t>(time_arg, "time");
    auto progress_array = exact<std::int64_t>(progress_arg, "progress");
    if (targets.ndim() != 1 || xi_due.ndim() != 1 || xi_due.shape(0) != targets.shape(0)) {
        throw py::value_error("targets and xi_due must be 1-D arrays of one length");
    }
    const auto n_targets = static_cast<std::size_t>(targets.shape(0));
    // An array of the wrong dimension gives capacity 0 here only to avoid reading a missing shape;
    // writable() then refuses it by name below.
    const std::size_t capacity = time.ndim() == 1 ? static_cast<std::size_t>(time.shape(0)) : 0;
    const auto n = static_cast<std::size_t>(sim.current_state.rows);
    std::int64_t* progress_data = writable(progress_array, 4, 0, "progress");

    loops::RecordBlock block;
    block.capacity = capacity;
    block.n_birds = n;
    block.time = writable(time, capacity, 0, "time");
    if (frames.size() != 7) throw py::value_error("frames must hold the 7 per-bird variables");
    auto x = exact<double>(frames[0], "x"), y = exact<double>(frames[1], "y");
    auto vx = exact<double>(frames[2], "vx"), vy = exact<double>(frames[3], "vy");
    auto status = exact<std::int8_t>(frames[4], "status");
    auto leadership = exact<double>(frames[5], "leadership_countdown");
    auto refractory = exact<double>(frames[6], "refractory_countdown");
    block.x = writable(x, capacity, n, "x");
    block.y = writable(y, capacity, n, "y");
    block.vx = writable(vx, capacity, n, "vx");
    block.vy = writable(vy, capacity, n, "vy");
    block.status = writable(status, capacity, n, "status");
    block.leadership = writable(leadership, capacity, n, "leadership_countdown");
    block.refractory = writable(refractory, capacity, n, "refractory_countdown");
    // Holds a reference to each observable array until the return. Growth of the vector moves the
    // handles, not the array data, so pointers already stored in the block stay valid.
    std::vector<Array<double>> held;
    if (!observables.is_none()) {
        const auto values = py::reinterpret_borrow<py::tuple>(observables);
        if (values.size() != 8) throw py::value_error("observables must hold 8 arrays");
        for (std::size_t k = 0; k < 8; ++k) {
            held.push_back(exact<double>(values[k], "an observable"));
            block.observables[k] = writable(held.back(), capacity, 0, "an observable");
        }
    }
    loops::RecordProgress progress{progress_data[0], progress_data[1], -1, -1};
    // The sign is tested before the cast, since a negative row would turn into a huge unsigned
    // one. A row equal to the capacity passes: it means a full block.
    if (progress.rows < 0 || static_cast<std::size_t>(progress.rows) > capacity) {
        throw py::value_error("progress names a row outside the block");
    }
    const std::int64_t* target_data = targets.data();
    for (std::size_t k = 0; k < n_targets; ++k) {
        // Equal steps are allowed. From step 100, targets 100, 100, 150 pass, while a first target
        // of 99 fails because the loop cannot step backwards.
        if (target_data[k] < (k == 0 ? progress.step : target_data[k - 1])) {
            throw py::value_error("targets must be ascending steps from the simulation's step on");
        }
    }
    // The loop takes the due flags as bytes, which the pointer cast below can offer only if a bool
    // occupies one byte.
    static_assert(sizeof(bool) == sizeof(std::uint8_t));
    const auto* due = reinterpret_cast<const std::uint8_t*>(xi_due.data());

    sim.set_worker_threads(static_cast<int>(threads));
    measures::Workspace work;
    work.reserve(n);
    Poll poll(stop);
    loops::BlockEnd end{};
    {
        // The order of these two matters. Destruction runs in reverse, so the lock is taken back
        // before busy is cleared, and busy is also set before the lock is released. Other Python
        // threads therefore test the flag only under the lock and never see the simulation free
        // while it is being written. Both are undone even if the loop throws.
        BusyGuard busy(sim);
        py::gil_scoped_release release;
        // The lambda refers to poll instead of copying it, so signalled() below sees what happened
        // inside the loop.
        end = loops::record_block(sim, target_data, due, n_targets, block, progress, work,
                                  [&] { return poll(); }, static_cast<int>(xi_threads));
    }
    // Copied out before a signal's exception is raised, so a caller who catches it can still tell
    // which rows are filled and where the simulation stands.
    progress_data[0] = progress.rows;
    progress_data[1] = progress.step;
    progress_data[2] = progress.bad_bird;
    progress_data[3] = progress.bad_variable;
    if (poll.signalled()) throw py::error_already_set();
    return py::str(end_name(end));
}

// Follows the same stages as record_block: check under the lock, run without it, then raise or
// return. The measurements go into the caller's arrays, and only the turn count is returned.
py::object run_summary(Simulation2d& sim, std::int64_t steps, std::int64_t burn_in,
                       std::int64_t record_every, std::int64_t xi_every,
                       const py::handle& samples_arg, const py::handle& xi_arg,
                       const py::handle& group_arg, const py::handle& final_arg,
                       std::int64_t threads, const py::object& stop) {
    check_threads(threads);
    // These limits also protect the arithmetic below: neither divisor can be zero, and the number
    // of steps after the burn-in cannot be negative.
    if (burn_in < 0 || record_every < 1 || xi_every < 1 || steps < burn_in) {
        throw py::value_error("need 0 <= burn_in <= steps, record_every >= 1 and xi_every >= 1");
    }
    auto samples = exact<double>(samples_arg, "samples");
    auto xi = exact<double>(xi_arg, "xi");
    auto group = exact<double>(group_arg, "largest_group");
    auto final = exact<double>(final_arg, "final");
    // Both divisions round down, dropping an incomplete last interval. With 1000 steps, a burn-in
    // of 200, record_every 10 and xi_every 5 there are 80 samples and 16 correlation lengths, and
    // the arrays must have exactly these lengths.
    const auto count = static_cast<std::size_t>((steps - burn_in) / record_every);
    const std::size_t xi_count = count / static_cast<std::size_t>(xi_every);
    loops::SummaryBuffers out;
    out.samples = writable(samples, 7, count, "samples");
    out.samples_count = count;
    out.xi = writable(xi, xi_count, 0, "xi");
    out.largest_group = writable(group, 3, xi_count, "largest_group");
    out.xi_count = xi_count;
    out.final = writable(final, 11, 0, "final");
    const loops::SummarySchedule schedule{steps, burn_in, record_every, xi_every};

    sim.set_worker_threads(static_cast<int>(threads));
    measures::Workspace work;
    work.reserve(static_cast<std::size_t>(sim.current_state.rows));
    Poll poll(stop);
    std::int64_t turns = 0;
    bool finished = false;
    {
        BusyGuard busy(sim);
        py::gil_scoped_release release;
        finished = loops::run_summary(sim, schedule, out, turns, work, [&] { return poll(); });
    }
    // Tested before the early-end case, because a signal also ends the loop early, and returning
    // None with an exception still pending would be an error in the interpreter.
    if (poll.signalled()) throw py::error_already_set();
    if (!finished) return py::none();
    return py::int_(turns);
}

}  // namespace

void register_loops(py::module_& module) {
    // The arrays are checked here rather than by the argument conversion, so
    // that a wrong one is named.
    py::options options;
    // Applies to the definitions made while options lives, and leaves the handwritten signatures
    // in the docstrings as the only ones shown.
    options.disable_function_signatures();
    // The sim argument goes through the checked caster, so a simulation already busy in another
    // call is refused before record_block is entered.
    module.def("record_block", &record_block, py::arg("sim"), py::arg("targets"),
               py::arg("xi_due"), py::arg("time"), py::arg("frames"), py::arg("observables"),
               py::arg("progress"), py::arg("threads") = 1, py::arg("stop") = py::none(),
               py::arg("xi_threads") = 1,
               "record_block(sim, targets, xi_due, time, frames, observables, progress, threads=1, "
               "stop=None, xi_threads=1) -> str\n\n"
               "Steps sim to each target step and records it into the block's rows from "
               "progress[0] on: the per-bird variables, and the observables (None: none) with the "
               "correlation length where xi_due, summed on xi_threads threads (the same bits for "
               "any number) while the engine steps on threads. progress holds [rows, step, bad bird, bad "
               "variable] and is kept up to date however the call ends. Returns 'done' (targets "
               "recorded or block full), 'interrupted' (stop[0] was set), 'nonfinite' or "
               "'overflowed' (the state at progress[1] cannot be measured). A signal handler's "
               "exception is raised at the step the simulation stands at.");
    module.def("run_summary", &run_summary, py::arg("sim"), py::arg("steps"), py::arg("burn_in"),
               py::arg("record_every"), py::arg("xi_every"), py::arg("samples"), py::arg("xi"),
               py::arg("largest_group"), py::arg("final"), py::arg("threads") = 1,
               py::arg("stop") = py::none(),
               "run_summary(sim, steps, burn_in, record_every, xi_every, samples, xi, "
               "largest_group, final, threads=1, stop=None) -> int | None\n\n"
               "Runs sim to `steps`, measuring a sweep's samples into the arrays given (the "
               "largest group's correlation length, radius of gyration and diameter in the rows "
               "of largest_group, and after the flock's in final[8:11]); the "
               "leader turns after the burn-in, or None when stop[0] was set and ended it early.");
}

}  // namespace murmurex::bindings
