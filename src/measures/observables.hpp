#pragma once

#include "frame.hpp"
#include "workspace.hpp"

namespace murmurex::measures {

// The seven recorded observables, in the order of OBSERVABLES in core/observables.py.
struct Observables {
    double polarization, milling, leader_fraction, nn_distance, gyration_radius, group_count,
        largest_group_fraction;
};

// The observables of one frame, as murmurex_lab.core.observables defines them. Means of no
// birds are NaN; the groups of no birds are 0 and their largest fraction NaN. A frame with a
// non-finite position has NaN for the nearest-neighbour distance and the groups.
Observables observe(const Frame& frame, Workspace& work);

// Distances to the nearest other bird, by bird, into work.nearest (n >= 2, finite positions),
// with the tree of the frame's positions left in work.tree.
void nearest_distances(const Frame& frame, Workspace& work);

// The groups of the positions in work.tree, joined at `threshold`, left in work.sets.
GroupCount groups(Workspace& work, double threshold);

// Whether all positions of the frame are finite (the tree needs them ordered).
bool finite_positions(const Frame& frame);

}  // namespace murmurex::measures
