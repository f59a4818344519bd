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

namespace {

// Lowers best2[a] for a in [a0, a1) against the points [b0, b1), all in grid order.
inline void scan_range(const double* x, const double* y, std::uint32_t a0, std::uint32_t a1,
                       std::uint32_t b0, std::uint32_t b1, double* best2) {
    for (std::uint32_t a = a0; a < a1; ++a) {
        const double ax = x[a], ay = y[a];
        double best = best2[a];
        for (std::uint32_t b = b0; b < b1; ++b) {
            const double dx = ax - x[b], dy = ay - y[b];
            const double d2 = dx * dx + dy * dy;
            best = (b != a && d2 < best) ? d2 : best;
        }
        best2[a] = best;
    }
}

// A bird r + 1 cells away along x or y is more than r sides away; the cell of a bird is
// computed to a relative 1e-15 of the grid's width, and its squared distance to 1e-15,
// so this bound (far looser) never skips a nearer bird.
constexpr double kRingMargin = 1.0 - 1e-5;

}  // namespace

void nearest_distances(const Grid& g, double* out, std::vector<double>& best) {
    const std::size_t n = g.size();
    best.assign(n, std::numeric_limits<double>::infinity());
    const double* x = g.x.data();
    const double* y = g.y.data();
    const std::uint32_t* start = g.cell_start.data();
    double* best2 = best.data();
    const auto nx = static_cast<std::ptrdiff_t>(g.nx), ny = static_cast<std::ptrdiff_t>(g.ny);
    // A row of cells [x0, x1] at height cy, as one run of grid positions.
    const auto row = [&](std::ptrdiff_t x0, std::ptrdiff_t x1, std::ptrdiff_t cy, std::uint32_t s,
                         std::uint32_t e) {
        x0 = std::max<std::ptrdiff_t>(x0, 0);
        x1 = std::min(x1, nx - 1);
        scan_range(x, y, s, e, start[cy * nx + x0], start[cy * nx + x1 + 1], best2);
    };
    for (std::ptrdiff_t cy = 0; cy < ny; ++cy) {
        for (std::ptrdiff_t cx = 0; cx < nx; ++cx) {
            const std::uint32_t s = start[cy * nx + cx], e = start[cy * nx + cx + 1];
            if (s == e) continue;
            // Rings 0 and 1 at once: three runs of three cells.
            for (std::ptrdiff_t yy = std::max<std::ptrdiff_t>(cy - 1, 0); yy <= std::min(cy + 1, ny - 1); ++yy)
                row(cx - 1, cx + 1, yy, s, e);
            for (std::ptrdiff_t r = 1;; ++r) {
                if (cx <= r && cx + r >= nx - 1 && cy <= r && cy + r >= ny - 1) break;  // all seen
                double worst = 0.0;
                for (std::uint32_t k = s; k < e; ++k) worst = std::max(worst, best2[k]);
                const double reach = static_cast<double>(r) * g.side;
                if (worst <= reach * reach * kRingMargin) break;
                const std::ptrdiff_t q = r + 1;  // the next ring
                if (cy - q >= 0) row(cx - q, cx + q, cy - q, s, e);
                if (cy + q < ny) row(cx - q, cx + q, cy + q, s, e);
                for (std::ptrdiff_t yy = std::max<std::ptrdiff_t>(cy - q + 1, 0);
                     yy <= std::min(cy + q - 1, ny - 1); ++yy) {
                    if (cx - q >= 0) row(cx - q, cx - q, yy, s, e);
                    if (cx + q < nx) row(cx + q, cx + q, yy, s, e);
                }
            }
        }
    }
    for (std::size_t k = 0; k < n; ++k) out[g.id[k]] = std::sqrt(best2[k]);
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
