#include "observables.hpp"

#include <cmath>
#include <limits>

#include "constants.hpp"
#include "grid.hpp"
#include "nearest.hpp"

namespace murmurex::measures {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// (x, y) / hypot(x, y) as np.divide does it, a zero vector staying zero.
inline void unit(double x, double y, double& ux, double& uy) {
    const double norm = std::hypot(x, y);
    ux = norm > 0.0 ? x / norm : 0.0;
    uy = norm > 0.0 ? y / norm : 0.0;
}

}  // namespace

bool finite_positions(const Frame& f) {
    for (std::size_t i = 0; i < f.n; ++i) {
        if (!std::isfinite(f.x[i]) || !std::isfinite(f.y[i])) return false;
    }
    return true;
}

namespace {

// Cells of about one bird each over the flock's bounds (a line of birds: along it).
double nearest_cell_side(const Box& b, std::size_t n) {
    const double w = b.xmax - b.xmin, h = b.ymax - b.ymin, count = static_cast<double>(n);
    const double area = w * h;
    return area > 0.0 ? std::sqrt(area / count) : std::max(w, h) / count;
}

// Beyond these mean numbers of birds sharing a bird's cell the tree is the cheaper index:
// nearest distances scan every pair of a crowded cell, groups mostly join cells whole.
constexpr double kNearestCrowding = 8.0;
constexpr double kGroupCrowding = 32.0;

}  // namespace

void ensure_tree(const Frame& f, Workspace& work) {
    if (work.tree_built) return;
    work.tree.build(f.x, f.y, f.n);
    work.tree_built = true;
}

namespace {

// nearest_distances() and groups() for bounds already in work.bounds.
void nearest_within_bounds(const Frame& f, Workspace& work) {
    work.tree_built = false;
    work.nearest_median_of = 0;
    work.nearest.resize(f.n);
    if (work.near_grid.build(f.x, f.y, f.n, work.bounds, nearest_cell_side(work.bounds, f.n), kNearestCrowding)) {
        measures::nearest_distances(work.near_grid, work.nearest.data(), work.best);
        return;
    }
    ensure_tree(f, work);
    measures::nearest_distances(work.tree, work.nearest.data(), work.stack);
}

GroupCount groups_within_bounds(const Frame& f, Workspace& work, double threshold) {
    if (work.group_grid.build(f.x, f.y, f.n, work.bounds, group_cell_side(threshold), kGroupCrowding)) {
        join_groups(work.group_grid, threshold, work.sets, work.whole);
        work.group_order = work.group_grid.id.data();
    } else {
        ensure_tree(f, work);
        join_groups(work.tree, threshold, work.sets, work.whole);
        work.group_order = work.tree.id.data();
    }
    return count_groups(work.sets, f.n, work.sizes);
}

}  // namespace

void nearest_distances(const Frame& f, Workspace& work) {
    finite_bounds(f.x, f.y, f.n, work.bounds);
    nearest_within_bounds(f, work);
}

GroupCount groups(const Frame& f, Workspace& work, double threshold) {
    finite_bounds(f.x, f.y, f.n, work.bounds);
    return groups_within_bounds(f, work, threshold);
}

Observables observe(const Frame& f, Workspace& work) {
    const std::size_t n = f.n;
    work.nearest_median_of = 0;
    const auto count = static_cast<double>(n);
    double cx = 0.0, cy = 0.0, ux = 0.0, uy = 0.0, leaders = 0.0;
    // The unit velocities are kept for the second pass: hypot is the costliest step here.
    work.dvx.resize(n);
    work.dvy.resize(n);
    double* headx = work.dvx.data();
    double* heady = work.dvy.data();
    for (std::size_t i = 0; i < n; ++i) {
        cx += f.x[i];
        cy += f.y[i];
        unit(f.vx[i], f.vy[i], headx[i], heady[i]);
        ux += headx[i];
        uy += heady[i];
        leaders += f.status[i] > 0.5 ? 1.0 : 0.0;
    }
    cx /= count;
    cy /= count;
    double cross = 0.0, spread = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double rx = f.x[i] - cx, ry = f.y[i] - cy;
        spread += rx * rx + ry * ry;
        double ax, ay;
        unit(rx, ry, ax, ay);
        cross += ax * heady[i] - ay * headx[i];
    }
    Observables o{};
    o.polarization = std::hypot(ux / count, uy / count);
    o.milling = std::fabs(cross / count);
    o.leader_fraction = leaders / count;
    o.gyration_radius = std::sqrt(spread / count);
    o.nn_distance = kNaN;
    if (n == 0) {
        o.group_count = 0.0;
        o.largest_group_fraction = kNaN;
    } else if (n == 1) {
        o.group_count = 1.0;
        o.largest_group_fraction = 1.0;
    } else if (!finite_bounds(f.x, f.y, n, work.bounds)) {  // one pass: the bounds, and whether all are finite
        o.group_count = o.largest_group_fraction = kNaN;
    } else {
        nearest_within_bounds(f, work);
        double sum = 0.0;
        for (const double d : work.nearest) sum += d;
        o.nn_distance = sum / count;
        work.nearest_median = median(work.nearest.data(), n, work.sorted);
        work.nearest_median_of = n;
        const double threshold = kGroupDistanceFactor * work.nearest_median;
        const GroupCount g = groups_within_bounds(f, work, threshold);
        o.group_count = static_cast<double>(g.count);
        o.largest_group_fraction = static_cast<double>(g.largest) / count;
    }
    return o;
}

}  // namespace murmurex::measures
