#include "simulation.hpp"

namespace murmurex {

void Simulation2d::set_worker_threads(int count) {
    if (count < 1) count = 1;
    if (count == worker_request_) return;
    // Scratch first, for the whole team asked for: if memory runs out, the
    // simulation keeps its old team and scratch and stays usable. A team the
    // OS started only in part needs less scratch than this, never more.
    size_fast_scratch(count);
    workers_.reset();
    worker_request_ = 1;
    if (count > 1) workers_ = std::make_unique<WorkerPool>(count);
    worker_request_ = count;
}

void Simulation2d::size_fast_scratch(int members) {
    const std::int32_t n = params.kN_BIRDS;
    const std::int32_t wanted = params.kM + 1 < n ? params.kM + 1 : n;
    // Rows of at least eight: the widest path keeps up to eight in one vector.
    fast_keep_ = wanted < 8 ? 8 : wanted;
    // Whole 64-byte lines per row (16 elements cover a line of either type),
    // plus one line of gap, so that rows never share a line whatever the base.
    constexpr std::size_t kLine = 16;
    fast_stride_ = (static_cast<std::size_t>(fast_keep_) + kLine - 1) / kLine * kLine + kLine;
    // Built aside and swapped in, so that a failed allocation changes nothing.
    const std::size_t rows = static_cast<std::size_t>(members) * fast_stride_;
    decltype(fast_dist2_) dist2(rows, 0.0);
    decltype(fast_slot_) slot(rows, 0);
    decltype(band_counts_) bands(static_cast<std::size_t>(members) * static_cast<std::size_t>(members), 0);
    fast_dist2_.swap(dist2);
    fast_slot_.swap(slot);
    band_counts_.swap(bands);
}

}  // namespace murmurex
