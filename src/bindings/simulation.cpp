#include <chrono>
#include <cstdio>
#include <iostream>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "busy_guard.hpp"
#include "checked_caster.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace murmurex::bindings {

namespace {

using StateMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 5>>;
using TimerMap = Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, 2>>;
using ColumnsMap = Eigen::Map<Eigen::MatrixXd>;
using ColumnMap = Eigen::Map<Eigen::VectorXd>;

// Views of the current frame; returned with the internal-reference policy so
// NumPy borrows the memory and keeps the simulation alive through `base`.
StateMap states(Simulation2d& sim) { return sim.current_state.map(); }
ColumnsMap positions(Simulation2d& sim) {
    return ColumnsMap(sim.current_state.col(kX), sim.current_state.rows, 2);
}
ColumnsMap velocities(Simulation2d& sim) {
    return ColumnsMap(sim.current_state.col(kVX), sim.current_state.rows, 2);
}
ColumnMap status(Simulation2d& sim) {
    return ColumnMap(sim.current_state.col(kStatus), sim.current_state.rows);
}
TimerMap timers(Simulation2d& sim) { return sim.current_timers.map(); }

void update(Simulation2d& sim) { sim.update(); }

// True while no signal handler has raised; a raised exception stays pending
// in the interpreter for the caller to rethrow.
bool no_pending_signal() { return PyErr_CheckSignals() == 0; }

void debug_tree(Simulation2d& sim, std::int32_t i, std::int32_t indent) {
    // A step builds the tree only when it needs it; the printout is the same.
    sim.ensure_tree();
    // Before the first update the node arrays hold no tree; an id outside the
    // current tree would read past it.
    if (i != -1 && !sim.has_node(i)) {
        if (!sim.has_node(0)) {
            throw py::index_error("debug_tree: no tree has been built yet (call update() first), "
                                  "so only -1 is accepted; got " + std::to_string(i));
        }
        throw py::index_error("debug_tree: node " + std::to_string(i) +
                              " is not a node of the current tree (ids 0 to " +
                              std::to_string(sim.ticker) + ", or -1)");
    }
    // A huge tree or indent prints for minutes: Ctrl-C stops it between lines.
    sim.print_tree(i, indent, no_pending_signal);
    // A write cut short by the signal leaves the stream failed; later dumps
    // must still print.
    std::cout.clear();
    std::clearerr(stdout);
    if (PyErr_Occurred() != nullptr) throw py::error_already_set();
}

// Tells whoever catches the exception a signal handler raised inside `advance`
// how many whole steps were done before it, so a caller can name the step the
// simulation is at. An exception that refuses the attribute is raised as it is.
void mark_steps_done(std::int64_t done) {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) return;
    PyObject* count = PyLong_FromLongLong(done);
    if (count == nullptr || PyObject_SetAttrString(raised, "steps_done", count) != 0) {
        PyErr_Clear();
    }
    Py_XDECREF(count);
    PyErr_SetRaisedException(raised);
}

constexpr std::int64_t kMaxThreads = 1024;

void advance(Simulation2d& sim, const py::int_& steps_arg, const py::int_& threads_arg) {
    // Checked here rather than by the integer conversion, so that a negative
    // or absurd count is a ValueError naming the argument, not a TypeError.
    const auto as_int64 = [](const py::int_& value, const char* name) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0) {
            throw py::value_error(std::string(name) + " must fit in a 64-bit integer, got " +
                                  py::str(value).cast<std::string>());
        }
        if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
        return static_cast<std::int64_t>(v);
    };
    const std::int64_t steps = as_int64(steps_arg, "steps");
    const std::int64_t threads = as_int64(threads_arg, "threads");
    if (steps < 0) {
        throw py::value_error("steps must be at least 0, got " + std::to_string(steps));
    }
    if (threads < 1 || threads > kMaxThreads) {
        throw py::value_error("threads must be between 1 and " + std::to_string(kMaxThreads) +
                              ", got " + std::to_string(threads));
    }
    check_neighbour_count(sim.params);
    sim.set_worker_threads(static_cast<int>(threads));

    bool interrupted = false;
    std::int64_t done = 0;
    {
        BusyGuard busy(sim);
        py::gil_scoped_release release;
        using Clock = std::chrono::steady_clock;
        // Signals are looked at every few milliseconds, with the lock taken
        // briefly: often enough for Ctrl-C, rarely enough to cost nothing.
        constexpr auto kSignalPeriod = std::chrono::milliseconds(5);
        auto next_check = Clock::now() + kSignalPeriod;
        done = sim.advance(steps, [&] {
            const auto now = Clock::now();
            if (now < next_check) return true;
            next_check = now + kSignalPeriod;
            py::gil_scoped_acquire acquire;
            interrupted = PyErr_CheckSignals() != 0;
            return !interrupted;
        });
    }
    if (interrupted) {
        mark_steps_done(done);
        throw py::error_already_set();
    }
}

// The binding layer quietly ignores __init__ on an instance that already holds
// an engine, even one that another thread is advancing. The registered
// __init__ is wrapped, under its own rendered docstring, in a plain function
// (a pybind11 one named __init__ would be ignored the same way) that refuses
// that call. The wrapped constructor is the function's self.
PyObject* checked_init(PyObject* construct, PyObject* args, PyObject* kwargs) {
    PyObject* self = PyTuple_GET_SIZE(args) > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (self != nullptr && holds_native<Simulation2d>(self)) {
        const auto* info = py::detail::get_type_info(typeid(Simulation2d));
        const auto& sim = *reinterpret_cast<py::detail::instance*>(self)
                               ->get_value_and_holder(info)
                               .value_ptr<Simulation2d>();
        if (sim.busy) {
            PyErr_SetString(PyExc_RuntimeError, "simulation is busy");
        } else {
            PyErr_SetString(PyExc_TypeError,
                            "Simulation2d is already constructed; make a new one instead");
        }
        return nullptr;
    }
    return PyObject_Call(construct, args, kwargs);
}

void refuse_second_construction(py::class_<Simulation2d>& cls) {
    py::object construct = cls.attr("__dict__")["__init__"];
    // The module is registered once per process, so one definition serves.
    static std::string doc;
    static PyMethodDef definition{"__init__", reinterpret_cast<PyCFunction>(
                                                  reinterpret_cast<void (*)()>(&checked_init)),
                                  METH_VARARGS | METH_KEYWORDS, nullptr};
    doc = py::str(construct.attr("__doc__"));
    definition.ml_doc = doc.c_str();
    auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(&definition, construct.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    auto method = py::reinterpret_steal<py::object>(PyInstanceMethod_New(function.ptr()));
    if (!method) throw py::error_already_set();
    py::setattr(cls, "__init__", method);
}

}  // namespace

void register_simulation(py::module_& module) {
    py::class_<Simulation2d> cls(module, "Simulation2d",
                                 "The 2D simulation engine managing agent states and physics.");
    // Getters built as methods so their signatures name `self`.
    const auto view = [&cls](auto getter) {
        return py::cpp_function(getter, py::is_method(cls),
                                py::return_value_policy::reference_internal);
    };
    cls.def(py::init([](const Parameters& params, const MT19937& seed,
                        std::optional<StartConditions> start_conditions) {
                return std::make_unique<Simulation2d>(params, seed, start_conditions);
            }),
            py::arg("params"), py::arg("seed"), py::arg("start_conditions") = py::none(),
            "Constructs the simulation. If start_conditions is None, agents are distributed "
            "randomly.")
        .def("update", &update,
             "Calculates forces, updates velocities/positions, and handles leader transitions "
             "for one timestep.")
        .def("debug_tree", &debug_tree, py::arg("i") = 0, py::arg("indent") = 0,
             "Prints a text representation of the internal KD-Tree for spatial neighbor "
             "lookups.")
        .def_property_readonly("states", view(&states),
                               "Full (N, 5) state matrix: [X, Y, VX, VY, Status], read-only.")
        .def_property_readonly("positions", view(&positions),
                               "View of (N, 2) agent coordinates, read-only.")
        .def_property_readonly("velocities", view(&velocities),
                               "Read-only view of (N, 2) velocity vectors.")
        .def_property_readonly("status", view(&status),
                               "Agent roles: 0.0 for Follower, 1.0 for Leader, read-only.")
        .def_property_readonly("timers", view(&timers),
                               "Internal countdowns for leadership duration and refractory "
                               "periods for followers, read-only.")
        .def("advance", &advance, py::arg("steps"), py::arg("threads") = 1,
             "Runs `steps` updates in C++ with the same bits as `steps` calls of update(), "
             "without holding the interpreter lock, so simulations in different Python threads "
             "run in parallel. threads > 1 spreads the per-agent work of each step over that "
             "many worker threads; the result does not depend on it. Ctrl-C stops it after a "
             "whole step with KeyboardInterrupt. While it runs, every other call on this "
             "simulation raises RuntimeError; arrays taken from it earlier may show a step in "
             "progress. The exception a signal handler raises during it has an int attribute "
             "steps_done: the whole steps completed before it stopped.");
    refuse_second_construction(cls);
}

}  // namespace murmurex::bindings
