/*
 * Lets Python build an MT19937 from an unsigned 32-bit seed and hand it to Simulation2d; no
 * drawing method is bound, and a negative seed is refused.
 */
#include <cstdint>

#include <pybind11/pybind11.h>

#include "../engine/model/random.hpp"
#include "checked_caster.hpp"
#include "registration.hpp"

namespace py = pybind11;

namespace murmurex::bindings {

void register_random(py::module_& module) {
    py::class_<MT19937>(module, "MT19937", "Mersenne Twister 19937 pseudo-random generator.")
        .def(py::init<std::uint32_t>(), py::arg("seed"),
             "Initialize the generator with a deterministic seed.");
}

}  // namespace murmurex::bindings
