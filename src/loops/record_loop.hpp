#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "simulation.hpp"
#include "../measures/workspace.hpp"

namespace murmurex::loops {

// The per-bird variables and the observables of a block of records, in
// arrays the caller owns: row r of a per-bird variable starts at
// `variable + r * n_birds`. Observables are null when the run records none.
struct RecordBlock {
    std::size_t capacity = 0;
    std::size_t n_birds = 0;
    std::int64_t* time = nullptr;
    double* x = nullptr;
    double* y = nullptr;
    double* vx = nullptr;
    double* vy = nullptr;
    std::int8_t* status = nullptr;
    double* leadership = nullptr;
    double* refractory = nullptr;
    // The seven observables in their recorded order, then the correlation length.
    double* observables[8] = {};
};

// Where a block stopped. The rows before `rows` are complete records; the
// simulation is at `step`. A bad state names the first bird and variable
// (in the order records store them) that stopped the block.
struct RecordProgress {
    std::int64_t rows = 0;
    std::int64_t step = 0;
    std::int64_t bad_bird = -1;
    std::int64_t bad_variable = -1;
};

enum class BlockEnd {
    kDone,         // every target recorded, or the block is full
    kInterrupted,  // keep_going() said stop between two steps
    kNonFinite,    // the state at a target holds an infinite or NaN value
    kOverflowed,   // a position or velocity is past kMeasurableLimit
};

// Past this size a position or velocity is a flock that has blown up: the
// measures would overflow (C(r) takes the cube of distances).
inline constexpr double kMeasurableLimit = 1e100;

// Steps `sim` to each of `targets` in turn (ascending, none before the
// simulation's step `progress.step`) and takes a record there into row
// `progress.rows` onwards, with the observables and, where `xi_due[k]`, the
// correlation length (NaN in the others), its pair sums shared among `threads`
// threads (the same bits for any number). Stops when the block is full.
BlockEnd record_block(Simulation2d& sim, const std::int64_t* targets, const std::uint8_t* xi_due,
                      std::size_t n_targets, const RecordBlock& block, RecordProgress& progress,
                      measures::Workspace& work, const std::function<bool()>& keep_going,
                      int threads = 1);

}  // namespace murmurex::loops
