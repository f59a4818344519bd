#pragma once

#include "frame.hpp"
#include "workspace.hpp"

namespace murmurex::measures {

// xi of the frame with today's default bins over the whole flock (no groups),
// exactly the definition of analysis/correlation.py correlation_length(positions,
// velocities) incl. its "auto" choice (all pairs up to kExactPairsMax birds,
// reach kTreeReach bin widths above). NaN where the Python gives NaN or raises
// ValueError (fewer than 2 birds, median spacing 0), and for non-finite input.
// With nearest_known, the nearest distances, their median and the bounds that observe()
// just left in `work` for this same frame are reused rather than searched again: the
// result has the same bits either way.
double correlation_length(const Frame& frame, Workspace& work, int threads = 1, bool nearest_known = false);

// The first r where c falls to 0 or below, linearly interpolated from (0, 1),
// skipping non-finite c; NaN if none.
double first_zero(const double* r, const double* c, std::size_t n);

}  // namespace murmurex::measures
