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

// Distances to the nearest other bird, by bird, into work.nearest (n >= 2, finite
// positions), with the bounds of the positions in work.bounds. Searched on a grid, or
// on the tree (left in work.tree) for the shapes a grid serves badly.
void nearest_distances(const Frame& frame, Workspace& work);

// The groups of the frame's positions (n >= 2, finite), joined at `threshold`, left in
// work.sets over the positions whose birds work.group_order gives. A tree that
// nearest_distances left for this frame is reused: call it first on the same frame, or
// on a workspace whose tree_built is false.
GroupCount groups(const Frame& frame, Workspace& work, double threshold);

// The tree of the frame's positions in work.tree, built unless it already is.
void ensure_tree(const Frame& frame, Workspace& work);

// Whether all positions of the frame are finite (the tree needs them ordered).
bool finite_positions(const Frame& frame);

}  // namespace murmurex::measures
