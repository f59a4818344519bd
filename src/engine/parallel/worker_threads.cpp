#include "simulation.hpp"

namespace murmurex {

void Simulation2d::set_worker_threads(int count) {
    if (count < 1) count = 1;
    const int have = workers_ ? workers_->size() : 1;
    if (count == have) return;
    workers_.reset();
    if (count > 1) workers_ = std::make_unique<WorkerPool>(count);
    size_fast_scratch(count);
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
    fast_dist2_.assign(static_cast<std::size_t>(members) * fast_stride_, 0.0);
    fast_slot_.assign(static_cast<std::size_t>(members) * fast_stride_, 0);
    band_counts_.assign(static_cast<std::size_t>(members) * static_cast<std::size_t>(members), 0);
}

}  // namespace murmurex
