#include "workspace.hpp"

#include <algorithm>

#include "constants.hpp"

namespace murmurex::measures {

void Workspace::reserve(std::size_t n_birds) {
    // The default bins are at most kMaxDefaultBins, and one more where the ceiling rounds up.
    constexpr std::size_t kBins = kMaxDefaultBins + 1;
    near_grid.reserve(n_birds);
    group_grid.reserve(n_birds);
    best.reserve(n_birds);
    tree.reserve(n_birds);
    stack.reserve(128);
    nearest.reserve(n_birds);
    sorted.reserve(n_birds);
    sets.parent().reserve(n_birds);
    whole.reserve(std::max(tree_node_capacity(n_birds), grid_cell_capacity(n_birds)));  // per node or per cell
    sizes.reserve(n_birds);
    dvx.reserve(n_birds);
    dvy.reserve(n_birds);
    pairs.reserve(n_birds, kBins);
    edges.reserve(kBins + 1);
    sums.reserve(kBins);
    counts.reserve(kBins);
}

}  // namespace murmurex::measures
