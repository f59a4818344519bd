#pragma once

#include "../engine/simulation.hpp"

namespace murmurex::bindings {

// Marks the simulation busy while a call writes it without the interpreter
// lock, whatever ends the call: every other call on it is refused meanwhile.
class BusyGuard {
public:
    explicit BusyGuard(Simulation2d& sim) : sim_(sim) { sim_.busy = true; }
    ~BusyGuard() { sim_.busy = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    Simulation2d& sim_;
};

}  // namespace murmurex::bindings
