/*
 * Declares the registration functions that the murmurex module calls in this order.
 */
#pragma once

#include <pybind11/pybind11.h>

namespace murmurex::bindings {

void register_parameters(pybind11::module_& module);
void register_random(pybind11::module_& module);
void register_simulation(pybind11::module_& module);

}  // namespace murmurex::bindings
