#pragma once

#include <cstdint>

namespace murmurex {

// The fewest agents for which a part of the step is shared among a team.
// Waking the members and waiting for the last costs about the same whatever
// the work, so the lighter the work per agent, the more agents it takes to pay.
// None of these changes a result: every shared part gives the same bits on any team.
namespace team_min {
// Bounds, a cell and a place in the counting sort per agent.
inline constexpr std::int32_t kGridBuild = 4096;
// A neighbour search and a force sum per agent.
inline constexpr std::int32_t kForces = 4096;
// Four streaming products and sums per agent, bound by memory.
inline constexpr std::int32_t kIntegrate = 16384;
}  // namespace team_min

// Agents in one block of the force pass, which members take on demand: small
// enough that they finish together, large enough that taking one is rare.
inline constexpr std::int32_t kForceBlock = 256;

}  // namespace murmurex
