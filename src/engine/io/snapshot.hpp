#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "simulation.hpp"

namespace murmurex {

// A snapshot holds exactly what determines a simulation's future: the
// parameters, the random engine's state, the ring position and the F ring
// frames of states and timers. No tree and no scratch buffers: a restored
// simulation has built no tree yet, as a freshly constructed one.
//
// Layout, little-endian, no padding:
//   magic "MRMXSNAP" | u32 format | char[16] murmurex version, NUL-padded |
//   i32 N | i32 F (ring length) | i32 C (frame capacity) |
//   the 26 parameter fields in declaration order, each at its own width |
//   u32 engine index | 624 u32 engine words | i32 current slot |
//   F state frames (5N f64 each) | F timer frames (2N f64 each) |
//   u32 CRC-32 (zlib's) of every byte before it
inline constexpr std::uint32_t kSnapshotFormat = 1;
inline constexpr std::size_t kSnapshotVersionBytes = 16;
inline constexpr std::size_t kSnapshotHeaderBytes = 2696;

// The murmurex version a snapshot written by this build records.
std::string_view snapshot_writer_version();

// Bytes of the snapshot of `sim`.
std::size_t snapshot_size(const Simulation2d& sim);
// Writes the snapshot of `sim` into `out`, which holds snapshot_size(sim) bytes.
void write_snapshot(const Simulation2d& sim, char* out);
std::string save_snapshot(const Simulation2d& sim);

// Validates everything before allocating anything, then builds the
// simulation. Throws std::invalid_argument with one line for bytes that are
// not a snapshot of this format, truncated, altered, or inconsistent, or
// whose simulation is larger than the machine's memory and swap;
// std::bad_alloc when the system refuses the memory even so.
std::unique_ptr<Simulation2d> load_snapshot(std::string_view bytes);

// CRC-32 with zlib's polynomial and conventions: crc32(b, crc32(a)) is the
// CRC of a followed by b.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace murmurex
