#pragma once

#include <cstddef>

namespace murmurex::measures {

// One column of a frame, read in place: a column of the engine's column-major
// state (stride 1) or of a row-major NumPy array (stride 2 or 5) alike.
struct Column {
    const double* data;
    std::ptrdiff_t stride;  // in doubles
    double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// The birds of one record: positions, velocities and status (above 0.5: leader).
struct Frame {
    std::size_t n;
    Column x, y, vx, vy, status;
};

}  // namespace murmurex::measures
