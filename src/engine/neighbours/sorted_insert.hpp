#pragma once

#include <cstdint>

namespace murmurex {

// Internal linkage on purpose: the kernels built for wider instruction sets
// include this too, and each translation unit must keep its own copy. An
// inline function with external linkage would be merged by the linker, which
// could then run an AVX-512 build of it on the baseline path.
namespace {

// Inserts (d, s) into the ascending list of `length` entries, shifting from
// the end; entry `length` is overwritten, so passing keep - 1 drops the last.
// The strict comparison puts d after any equal distances: equal distances
// keep the order in which they were found.
inline void insert_sorted(double* dist2, std::int32_t* slot, std::int32_t length, double d,
                          std::int32_t s) {
    std::int32_t index = length;
    while (index > 0 && dist2[index - 1] > d) {
        dist2[index] = dist2[index - 1];
        slot[index] = slot[index - 1];
        --index;
    }
    dist2[index] = d;
    slot[index] = s;
}

}  // namespace

}  // namespace murmurex
