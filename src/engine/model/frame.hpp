#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>

namespace murmurex {

// A non-owning window on one frame of a history buffer: a data pointer plus
// the row count. Rebinding it is a pointer store, so the ring never copies.
template <int Cols>
struct FrameView {
    using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Cols>;

    double* data = nullptr;
    std::int32_t rows = 0;

    double* col(int j) const { return data + static_cast<std::ptrdiff_t>(j) * rows; }
    Eigen::Map<Matrix> map() const { return Eigen::Map<Matrix>(data, rows, Cols); }
};

// Columns X, Y, VX, VY, Status; one row per agent.
using StateFrame = FrameView<5>;
// Columns: leadership countdown, refractory countdown.
using TimerFrame = FrameView<2>;

enum StateColumn : int { kX = 0, kY = 1, kVX = 2, kVY = 3, kStatus = 4 };
enum TimerColumn : int { kLeadership = 0, kRefractory = 1 };

}  // namespace murmurex
