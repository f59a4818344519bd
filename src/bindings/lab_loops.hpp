#pragma once

#include <pybind11/pybind11.h>

namespace murmurex::bindings {

// Adds record_block and run_summary to murmurex_lab._native.
void register_loops(pybind11::module_& module);

}  // namespace murmurex::bindings
