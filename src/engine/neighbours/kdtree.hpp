#pragma once

#include <Eigen/Core>
#include <cstddef>
#include <cstdint>

namespace murmurex {

// Positions handed to the tree build: N rows, X then Y, any column stride.
using PositionsView =
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 2>, 0, Eigen::OuterStride<>>;

// A pending node of the tree build: node id, first tree position, one past the last.
struct BuildEntry {
    std::int32_t node;
    std::int32_t begin;
    std::int32_t end;
};

inline constexpr std::int32_t kLeafSize = 16;
inline constexpr std::int32_t kSampleSize = 30;
inline constexpr std::size_t kBuildStackReserve = 120;
// 1 / 1.01^2: a far side is skipped only when the split line lies at least
// about 1.01 times the current K-th distance away.
inline constexpr double kPruneFactor = 0.9802960494069208;

}  // namespace murmurex
