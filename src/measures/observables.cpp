#include "observables.hpp"

#include <cmath>
#include <limits>

#include "constants.hpp"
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

void nearest_distances(const Frame& f, Workspace& work) {
    work.tree.build(f.x, f.y, f.n);
    work.nearest.resize(f.n);
    measures::nearest_distances(work.tree, work.nearest.data(), work.stack);
}

GroupCount groups(Workspace& work, double threshold) {
    join_groups(work.tree, threshold, work.sets, work.whole);
    return count_groups(work.sets, work.tree.size(), work.sizes);
}

Observables observe(const Frame& f, Workspace& work) {
    const std::size_t n = f.n;
    const auto count = static_cast<double>(n);
    double cx = 0.0, cy = 0.0, ux = 0.0, uy = 0.0, leaders = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        cx += f.x[i];
        cy += f.y[i];
        double a, b;
        unit(f.vx[i], f.vy[i], a, b);
        ux += a;
        uy += b;
        leaders += f.status[i] > 0.5 ? 1.0 : 0.0;
    }
    cx /= count;
    cy /= count;
    double cross = 0.0, spread = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double rx = f.x[i] - cx, ry = f.y[i] - cy;
        spread += rx * rx + ry * ry;
        double ax, ay, bx, by;
        unit(rx, ry, ax, ay);
        unit(f.vx[i], f.vy[i], bx, by);
        cross += ax * by - ay * bx;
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
    } else if (!finite_positions(f)) {
        o.group_count = o.largest_group_fraction = kNaN;
    } else {
        nearest_distances(f, work);
        double sum = 0.0;
        for (const double d : work.nearest) sum += d;
        o.nn_distance = sum / count;
        const double threshold = kGroupDistanceFactor * median(work.nearest.data(), n, work.sorted);
        const GroupCount g = groups(work, threshold);
        o.group_count = static_cast<double>(g.count);
        o.largest_group_fraction = static_cast<double>(g.largest) / count;
    }
    return o;
}

}  // namespace murmurex::measures
