#pragma once

#include <pybind11/pybind11.h>

namespace murmurex::bindings {

void register_measures(pybind11::module_& module);
// record_block and run_summary.
void register_loops(pybind11::module_& module);

}  // namespace murmurex::bindings
