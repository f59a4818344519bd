#pragma once

#include <cstddef>

#include "frame.hpp"
#include "workspace.hpp"

namespace murmurex::measures {

// Why a correlation length is what it is; the texts are xi_status_text's.
enum class XiStatus {
    kOk,               // C crossed zero between two bins with pairs
    kNoFluctuations,   // every bird flies the mean velocity: C is undefined
    kBelowResolution,  // C is already <= 0 in the first bin with pairs
    kNoCrossing,       // C stays > 0 over every bin with pairs
    kNoPairs,          // no bin holds a pair
    kUndefined,        // fewer than 2 birds, no spacing between them, or non-finite values
};
inline constexpr std::size_t kXiStatuses = 6;
const char* xi_status_text(XiStatus status);

struct Xi {
    double value;  // NaN unless status is kOk
    XiStatus status;
};

// xi of the frame over the whole flock (no groups) with the default bins, exactly the
// definition of analysis/correlation.py correlation(positions, velocities): bins
// kBinWidthFactor median nearest-neighbour distances wide (at most kMaxDefaultBins of them)
// reaching the diagonal of the flock's bounds, so every pair counts at every N.
// With nearest_known, the nearest distances, their median and the bounds that observe()
// just left in `work` for this same frame are reused rather than searched again: the
// result has the same bits either way.
Xi correlation_length_of(const Frame& frame, Workspace& work, int threads = 1, bool nearest_known = false);
// The value alone: NaN wherever the status is not kOk.
double correlation_length(const Frame& frame, Workspace& work, int threads = 1, bool nearest_known = false);

// The first zero crossing of c over the bins with finite c: between the first two consecutive
// such bins with c > 0 then c <= 0, linearly interpolated in r. NaN, with the reason, if c is
// <= 0 already in the first of them, never crosses, or no c is finite.
Xi first_zero(const double* r, const double* c, std::size_t n);

}  // namespace murmurex::measures
