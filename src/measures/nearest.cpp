#include "nearest.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmurex::measures {

namespace {

// Lowers best2[a] for the points a of `leaf` against the points [begin, end).
inline void scan(const Tree& tree, const Node& leaf, std::uint32_t begin, std::uint32_t end,
                 double* best2) {
    const double* x = tree.x.data();
    const double* y = tree.y.data();
    for (std::uint32_t a = leaf.begin; a < leaf.end; ++a) {
        const double ax = x[a], ay = y[a];
        double best = best2[a - leaf.begin];
        for (std::uint32_t b = begin; b < end; ++b) {
            const double dx = ax - x[b], dy = ay - y[b];
            const double d2 = dx * dx + dy * dy;
            best = (b != a && d2 < best) ? d2 : best;
        }
        best2[a - leaf.begin] = best;
    }
}

inline double worst(const double* best2, std::uint32_t n) {
    double w = 0.0;
    for (std::uint32_t k = 0; k < n; ++k) w = std::max(w, best2[k]);
    return w;
}

}  // namespace

// One search per leaf rather than per bird: the leaf's points share the walk,
// and a node is skipped once it is no nearer than the worst of their best
// distances (so nothing is visited past a leaf whose birds all sit together).
void nearest_distances(const Tree& tree, double* out, std::vector<std::int32_t>& stack) {
    const std::vector<Node>& nodes = tree.nodes;
    double best2[Tree::kLeafSize];
    for (const Node& leaf : nodes) {
        if (!leaf.leaf()) continue;
        const std::uint32_t count = leaf.size();
        std::fill(best2, best2 + count, std::numeric_limits<double>::infinity());
        scan(tree, leaf, leaf.begin, leaf.end, best2);
        double bound = worst(best2, count);
        stack.clear();
        stack.push_back(0);
        while (!stack.empty()) {
            const Node& node = nodes[static_cast<std::size_t>(stack.back())];
            stack.pop_back();
            if (&node == &leaf || !(min_distance2(node.box, leaf.box) < bound)) continue;
            if (node.leaf()) {
                scan(tree, leaf, node.begin, node.end, best2);
                bound = worst(best2, count);
                continue;
            }
            // The farther child goes on the stack first, so the nearer one is searched first.
            const Node& l = nodes[static_cast<std::size_t>(node.left)];
            const Node& r = nodes[static_cast<std::size_t>(node.right)];
            if (min_distance2(l.box, leaf.box) <= min_distance2(r.box, leaf.box)) {
                stack.push_back(node.right);
                stack.push_back(node.left);
            } else {
                stack.push_back(node.left);
                stack.push_back(node.right);
            }
        }
        for (std::uint32_t k = 0; k < count; ++k) out[tree.id[leaf.begin + k]] = std::sqrt(best2[k]);
    }
}

double median(const double* values, std::size_t n, std::vector<double>& scratch) {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    scratch.assign(values, values + n);
    const std::size_t half = n / 2;
    std::nth_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(half), scratch.end());
    const double upper = scratch[half];
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(half));
    return (lower + upper) / 2.0;
}

}  // namespace murmurex::measures
