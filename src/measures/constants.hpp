#pragma once

#include <cstddef>

namespace murmurex::measures {

// Birds closer than this multiple of the median nearest-neighbour distance belong to one group.
// In a uniform random scatter a bird has no other bird that close with probability
// exp(-16 ln 2), about 1.5e-5, so a cohesive flock reads as one group; a gap of a few typical
// spacings splits it.
inline constexpr double kGroupDistanceFactor = 4.0;

// Up to this many birds C(r) sums every pair; above it only the pairs within kTreeReach bins.
inline constexpr std::size_t kExactPairsMax = 2048;
// Default bin width of C(r), in median nearest-neighbour distances.
inline constexpr double kBinWidthFactor = 1.0;
// Default reach above kExactPairsMax birds, in bin widths: the cost grows as its square.
inline constexpr double kTreeReach = 20.0;
// The default bins are at most this many.
inline constexpr std::size_t kMaxDefaultBins = 512;

}  // namespace murmurex::measures
