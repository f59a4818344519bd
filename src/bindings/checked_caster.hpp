#pragma once

// Argument conversion for the three bound classes that refuses instances
// holding no native object: `Cls.__new__(Cls)`, None passed as self, or a
// subclass whose __init__ never reached the base constructor. Such an
// argument does not convert, so the call fails with the binding layer's
// TypeError listing the signature, and the engine is never reached.
// A simulation in the middle of `advance` on another thread refuses every
// other call with RuntimeError: its memory is being written without the
// interpreter lock.
//
// Every translation unit that binds or takes these classes must include this
// header, so that the one specialisation is seen everywhere.

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <typeinfo>

#include "../engine/model/parameters.hpp"
#include "../engine/model/random.hpp"
#include "../engine/simulation.hpp"

namespace murmurex::bindings {

// Whether `src` is an instance of the bound class `T` (or of a Python subclass)
// whose holder has been constructed.
template <typename T>
bool holds_native(pybind11::handle src) {
    namespace detail = pybind11::detail;
    if (!src || src.is_none()) return false;
    const detail::type_info* info = detail::get_type_info(typeid(T));
    if (info == nullptr || !PyObject_TypeCheck(src.ptr(), info->type)) return false;
    auto* inst = reinterpret_cast<detail::instance*>(src.ptr());
    const detail::value_and_holder v_h = inst->get_value_and_holder(info, false);
    return v_h.inst != nullptr && v_h.holder_constructed() && v_h.value_ptr() != nullptr;
}

template <typename T>
struct checked_caster : pybind11::detail::type_caster_base<T> {
    bool load(pybind11::handle src, bool convert) {
        if (!holds_native<T>(src)) return false;
        if (!pybind11::detail::type_caster_base<T>::load(src, convert)) return false;
        if constexpr (std::is_same_v<T, Simulation2d>) {
            if (static_cast<const Simulation2d*>(this->value)->busy) {
                throw std::runtime_error("simulation is busy");
            }
        }
        return true;
    }
};

}  // namespace murmurex::bindings

namespace pybind11::detail {

template <>
struct type_caster<murmurex::Parameters> : murmurex::bindings::checked_caster<murmurex::Parameters> {};
template <>
struct type_caster<murmurex::MT19937> : murmurex::bindings::checked_caster<murmurex::MT19937> {};
template <>
struct type_caster<murmurex::Simulation2d>
    : murmurex::bindings::checked_caster<murmurex::Simulation2d> {};

}  // namespace pybind11::detail
