#pragma once

#include <Eigen/Core>
#include <cstddef>

namespace murmurex {

// One block of doubles obtained zeroed from the operating system and never
// cleared by hand: pages nothing writes stay unbacked and read as zero, so the
// frames of the history past the ring cost address space, not memory.
class ZeroedBlock {
public:
    ZeroedBlock() = default;
    // Throws std::bad_alloc when the system refuses the block.
    explicit ZeroedBlock(std::size_t count);
    ~ZeroedBlock();
    ZeroedBlock(const ZeroedBlock&) = delete;
    ZeroedBlock& operator=(const ZeroedBlock&) = delete;
    ZeroedBlock& operator=(ZeroedBlock&& other) noexcept;

    double* data() const { return data_; }

private:
    void release() noexcept;

    double* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A history buffer: N rows, column-major, over a ZeroedBlock.
using HistoryBuffer = Eigen::Map<Eigen::MatrixXd>;

}  // namespace murmurex
