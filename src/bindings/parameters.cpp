/*
 * Exposes the engine's Parameters to Python as a class that is made without arguments and then
 * filled attribute by attribute. Each attribute is bound directly to a C++ member, so reading and
 * assigning it in Python works on the object itself. The filled object is then passed to the
 * constructor of Simulation2d.
 */
#include <pybind11/pybind11.h>

#include "../engine/model/parameters.hpp"
#include "checked_caster.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace murmurex::bindings {

// No range or consistency check happens on assignment: pybind11 refuses a value it cannot convert
// to the member's type with a TypeError, and any other is stored as it is. The neighbour count is
// looked at later, when advance calls check_neighbour_count on the simulation's params. A member
// added to the struct stays invisible to Python until it gets a line here.
void register_parameters(py::module_& module) {
    py::class_<Parameters>(module, "Parameters",
                           "Container for simulation constants and social force coefficients.")
        .def(py::init<>())
        .def_readwrite("kN_BIRDS", &Parameters::kN_BIRDS,
                       "Total number of agents (birds) in the simulation.")
        .def_readwrite("kM", &Parameters::kM,
                       "Number of nearest topological neighbors each agent interacts with.")
        .def_readwrite("kDELAY", &Parameters::kDELAY,
                       "Reaction time delay (delta) in the differential equations.")
        .def_readwrite("kPT", &Parameters::kPT,
                       "Persistence Time: Max time an agent remains a leader.")
        .def_readwrite("kPD", &Parameters::kPD,
                       "Persistence Distance: Max distance from neighbors before losing "
                       "leadership.")
        .def_readwrite("kRT", &Parameters::kRT,
                       "Refractory Time: Cooldown period before an agent can become a leader "
                       "again.")
        .def_readwrite("kREP", &Parameters::kREP,
                       "Repulsion force coefficient (collision avoidance).")
        .def_readwrite("kALI", &Parameters::kALI,
                       "Alignment force coefficient (velocity matching).")
        .def_readwrite("kATT", &Parameters::kATT, "Attraction force coefficient (flock cohesion).")
        .def_readwrite("kTIMESTEP", &Parameters::kTIMESTEP, "Integration timestep (dt).")
        .def_readwrite("kROUNDS", &Parameters::kROUNDS, "Number of simulation steps to run.")
        .def_readwrite("kPROBABILITY", &Parameters::kPROBABILITY,
                       "Probability per step for a follower to trigger a turn (become leader).")
        .def_readwrite("kBOX_SIZE", &Parameters::kBOX_SIZE, "Size of the initial distribution area.")
        .def_readwrite("kEPSILON", &Parameters::kEPSILON,
                       "Small constant to prevent division by zero in force calculations.")
        .def_readwrite("kBUFFER_CYCLES", &Parameters::kBUFFER_CYCLES,
                       "History buffer size required to handle the time delay.");
}

}  // namespace murmurex::bindings
