#include <pybind11/pybind11.h>

#include "registration.hpp"

namespace py = pybind11;

// The engine keeps no per-interpreter state of its own, but nothing has been
// done to make it safe under several interpreters: refuse them explicitly.
PYBIND11_MODULE(murmurex, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "The compiled back end of the flocking simulation.";
    // Order matters: Simulation2d's signature names the two classes before it.
    murmurex::bindings::register_parameters(module);
    murmurex::bindings::register_random(module);
    murmurex::bindings::register_simulation(module);
}
