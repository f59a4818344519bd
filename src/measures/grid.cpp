#include "grid.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace murmurex::measures {

namespace {

// Coordinates and sides within these bounds keep every square a normal number, so
// that a computed squared distance is the true one to a relative 1e-15.
constexpr double kSmallestSide = 1e-100;
constexpr double kLargestExtent = 1e100;

}  // namespace

std::size_t grid_cell_capacity(std::size_t n) {
    return std::min<std::size_t>(2 * n + 16, std::numeric_limits<std::uint32_t>::max() - 1);
}

bool finite_bounds(const Column& x, const Column& y, std::size_t n, Box& box) {
    double xmin = x[0], xmax = x[0], ymin = y[0], ymax = y[0];
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
        const double cx = x[i], cy = y[i];
        finite = finite && std::isfinite(cx) && std::isfinite(cy);
        xmin = cx < xmin ? cx : xmin;
        xmax = cx > xmax ? cx : xmax;
        ymin = cy < ymin ? cy : ymin;
        ymax = cy > ymax ? cy : ymax;
    }
    box = Box{xmin, xmax, ymin, ymax};
    return finite;
}

void Grid::reserve(std::size_t n) {
    const std::size_t cells = grid_cell_capacity(n);
    cell_start.reserve(cells + 1);
    cell_box.reserve(cells);
    x.reserve(n);
    y.reserve(n);
    id.reserve(n);
    bird_cell.reserve(n);
}

bool Grid::build(const Column& px, const Column& py, std::size_t n, const Box& b, double want,
                 double max_crowding) {
    const double w = b.xmax - b.xmin, h = b.ymax - b.ymin;
    const double extent = std::max({w, h, std::fabs(b.xmin), std::fabs(b.xmax), std::fabs(b.ymin),
                                    std::fabs(b.ymax)});
    if (!(extent < kLargestExtent) || n < 2) return false;
    const auto cap = static_cast<double>(grid_cell_capacity(n));
    side = std::max(want, std::max(w, h) / cap);
    if (!(side > 0.0)) side = 1.0;  // all birds at one point: one cell
    for (;;) {
        const double cx = std::floor(w / side) + 1.0, cy = std::floor(h / side) + 1.0;
        if (cx * cy <= cap) {
            nx = static_cast<std::size_t>(cx);
            ny = static_cast<std::size_t>(cy);
            break;
        }
        side *= 1.0625 * std::sqrt(cx * cy / cap);
    }
    if (!(side >= kSmallestSide) && (w > 0.0 || h > 0.0)) return false;

    const std::size_t cells = nx * ny;
    const double inv = 1.0 / side;
    cell_start.assign(cells + 1, 0);
    bird_cell.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto cx = std::min(static_cast<std::size_t>((px[i] - b.xmin) * inv), nx - 1);
        const auto cy = std::min(static_cast<std::size_t>((py[i] - b.ymin) * inv), ny - 1);
        const std::size_t c = cy * nx + cx;
        bird_cell[i] = static_cast<std::uint32_t>(c);
        ++cell_start[c];
    }
    double crowding = 0.0;
    std::uint32_t end = 0;
    for (std::size_t c = 0; c < cells; ++c) {
        const auto k = static_cast<double>(cell_start[c]);
        crowding += k * k;
        end += cell_start[c];
        cell_start[c] = end;  // the end of cell c, until the birds are placed
    }
    cell_start[cells] = end;
    if (crowding > max_crowding * static_cast<double>(n)) return false;
    x.resize(n);
    y.resize(n);
    id.resize(n);
    // Placed from the cells' ends down, so each cell_start falls to its cell's start and each
    // cell holds its birds by increasing index: an order fixed by the frame alone.
    for (std::size_t i = n; i-- > 0;) {
        const std::uint32_t at = --cell_start[bird_cell[i]];
        x[at] = px[i];
        y[at] = py[i];
        id[at] = static_cast<std::uint32_t>(i);
    }
    cell_box.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        const std::uint32_t s = cell_start[c], e = cell_start[c + 1];
        if (s == e) continue;
        Box box{x[s], x[s], y[s], y[s]};
        for (std::uint32_t k = s + 1; k < e; ++k) {
            box.xmin = std::min(box.xmin, x[k]);
            box.xmax = std::max(box.xmax, x[k]);
            box.ymin = std::min(box.ymin, y[k]);
            box.ymax = std::max(box.ymax, y[k]);
        }
        cell_box[c] = box;
    }
    return true;
}

}  // namespace murmurex::measures
