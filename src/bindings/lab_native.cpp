// murmurex_lab._native: snapshots of a murmurex.Simulation2d, the facts of
// the build and the flock measurements (lab_measures.cpp). The classes themselves come from murmurex through pybind11's
// shared type registry; this module registers none of its own.
#include <Python.h>

#include <memory>
#include <string>
#include <string_view>

#include <pybind11/pybind11.h>

#include "../engine/neighbours/dispatch.hpp"
#include "checked_caster.hpp"
#include "lab_registration.hpp"
#include "../engine/simulation.hpp"
#include "../engine/io/snapshot.hpp"

#ifndef MURMUREX_COMPILER
#error "MURMUREX_COMPILER must name the compiler and its version"
#endif
#ifndef MURMUREX_BUILD_FLAGS
#error "MURMUREX_BUILD_FLAGS must hold the C++ flags of the build"
#endif

namespace py = pybind11;

namespace {

using murmurex::Simulation2d;

// The engine inside a murmurex.Simulation2d, checked here rather than by the
// argument conversion so that each refusal says what was wrong. An instance
// made without its __init__ (Simulation2d.__new__) has no engine at all.
const Simulation2d& engine_of(const py::handle& object) {
    if (!py::isinstance<Simulation2d>(object)) {
        throw py::type_error("snapshot: expected a murmurex.Simulation2d, got " +
                             std::string(py::str(py::type::handle_of(object).attr("__name__"))));
    }
    if (!murmurex::bindings::holds_native<Simulation2d>(object)) {
        throw py::type_error(
            "snapshot: this murmurex.Simulation2d holds no simulation (its __init__ never ran)");
    }
    const auto& sim = *reinterpret_cast<py::detail::instance*>(object.ptr())
                           ->get_value_and_holder(py::detail::get_type_info(typeid(Simulation2d)))
                           .value_ptr<Simulation2d>();
    // Another thread may be stepping it without the interpreter lock.
    if (sim.busy) throw std::runtime_error("simulation is busy");
    return sim;
}

py::bytes snapshot(const py::handle& object) {
    const Simulation2d& sim = engine_of(object);
    const std::size_t size = murmurex::snapshot_size(sim);
    // Written straight into the bytes object: a snapshot of a large flock is
    // hundreds of megabytes, and one copy of it is enough.
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw py::error_already_set();
    auto result = py::reinterpret_steal<py::bytes>(bytes);
    murmurex::write_snapshot(sim, PyBytes_AS_STRING(bytes));
    return result;
}

std::unique_ptr<Simulation2d> restore(const py::buffer& data) {
    const py::buffer_info info = data.request();
    if (info.ndim != 1 || info.itemsize != 1 || (info.ndim == 1 && info.strides[0] != 1)) {
        throw py::type_error("restore: data must be a contiguous bytes-like object (bytes, "
                             "bytearray, memoryview of bytes)");
    }
    const std::string_view bytes(static_cast<const char*>(info.ptr),
                                 static_cast<std::size_t>(info.size));
    return murmurex::load_snapshot(bytes);
}

py::dict build_info() {
    py::dict info;
    info["compiler"] = MURMUREX_COMPILER;
    info["flags"] = MURMUREX_BUILD_FLAGS;
    info["isa"] = murmurex::selected_isa_name();
    info["version"] = std::string(murmurex::snapshot_writer_version());
    return info;
}

}  // namespace

PYBIND11_MODULE(_native, module, py::multiple_interpreters::not_supported()) {
    module.doc() = "Snapshots of murmurex simulations, the flock measurements, run loops over both and the facts of the build.";
    // restore returns murmurex.Simulation2d: its class must be registered first.
    py::module_::import("murmurex");
    // snapshot checks its argument itself (see engine_of), so the signatures
    // are written out rather than rendered from the C++ types.
    py::options options;
    options.disable_function_signatures();
    module.def("snapshot", &snapshot, py::arg("sim"),
               "snapshot(sim: murmurex.Simulation2d) -> bytes\n\n"
               "The simulation's complete future-determining state as bytes.");
    module.def("restore", &restore, py::arg("data"),
               "restore(data: collections.abc.Buffer) -> murmurex.Simulation2d\n\n"
               "A new simulation from snapshot bytes; ValueError for bytes that are not a "
               "usable snapshot.");
    module.def("build_info", &build_info,
               "build_info() -> dict[str, str]\n\n"
               "Compiler, C++ flags, instruction-set path and version of this build.");
    murmurex::bindings::register_measures(module);
    murmurex::bindings::register_loops(module);
}
