#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "../engine/simulation.hpp"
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

void debug_tree(const Simulation2d& sim, std::int32_t i, std::int32_t indent) {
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
    sim.print_tree(i, indent);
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
        .def("update", &Simulation2d::update,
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
                               "periods for followers, read-only.");
}

}  // namespace murmurex::bindings
