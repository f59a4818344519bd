#pragma once

#include <cstddef>

namespace murmurex::measures {

// Birds closer than this multiple of the median nearest-neighbour distance belong to one group.
// In a uniform random scatter a bird has no other bird that close with probability
// exp(-16 ln 2), about 1.5e-5, so a cohesive flock reads as one group; a gap of a few typical
// spacings splits it.
inline constexpr double kGroupDistanceFactor = 4.0;

// Up to this many birds the pair sums walk every pair whatever the bins: the tree's build and
// walk cost more than the pairs it skips. Above, the tree takes over where the last edge leaves
// most pairs out of reach. Either way the sums have the same bits.
inline constexpr std::size_t kExactPairsMax = 2048;
// Default bin width of C(r), in median nearest-neighbour distances.
inline constexpr double kBinWidthFactor = 1.0;
// The default bins, which reach across the whole flock, are at most this many (wider where the
// flock is more than this many spacings across).
inline constexpr std::size_t kMaxDefaultBins = 512;

}  // namespace murmurex::measures
