/*
 * Supplies the zeroed memory behind the history buffers and moves the ring of frames forward. A
 * ZeroedBlock owns its memory alone and gives it back on destruction or when another block is
 * moved into it. advance_history copies no frame: it steps current_slot and rebinds the four views
 * into the buffers.
 */
#include "model/history.hpp"

#include <limits>
#include <new>
#include <utility>

#include "simulation.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define MURMUREX_MMAP 1
#else
#include <cstdlib>
#endif

namespace murmurex {

ZeroedBlock::ZeroedBlock(std::size_t count) {
    if (count == 0) return;
    // Without this check a huge count would wrap around in the multiplication and yield a block
    // that is too small.
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(double);
#if defined(MURMUREX_MMAP)
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure with MAP_FAILED, which is not a null pointer.
    if (block == MAP_FAILED) throw std::bad_alloc();
#else
    void* block = std::calloc(count, sizeof(double));
    if (block == nullptr) throw std::bad_alloc();
#endif
    data_ = static_cast<double*>(block);
    // Kept because munmap needs the length again.
    bytes_ = bytes;
}

ZeroedBlock::~ZeroedBlock() { release(); }

void ZeroedBlock::release() noexcept {
    if (data_ == nullptr) return;
#if defined(MURMUREX_MMAP)
    munmap(data_, bytes_);
#else
    std::free(data_);
#endif
    data_ = nullptr;
    bytes_ = 0;
}

ZeroedBlock& ZeroedBlock::operator=(ZeroedBlock&& other) noexcept {
    if (this != &other) {
        release();
        // Emptying the source keeps its destructor from freeing the block a second time.
        data_ = std::exchange(other.data_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

// Constant time: four pointer stores. The slot just written becomes current
// and the oldest slot becomes the delayed frame of the next step.
void Simulation2d::advance_history() {
    const std::int32_t frames = params.kBUFFER_CYCLES + 1;
    const std::int32_t n = params.kN_BIRDS;
    current_slot = (current_slot + 1) % frames;
    // With 3 frames, moving from slot 1 makes 2 current and 0 next, which holds the oldest frame
    // until it is overwritten.
    const std::int32_t next_slot = (current_slot + 1) % frames;
    current_state.data = state_buffer.data() + 5 * static_cast<std::ptrdiff_t>(n) * current_slot;
    current_timers.data = timer_buffer.data() + 2 * static_cast<std::ptrdiff_t>(n) * current_slot;
    next_state.data = state_buffer.data() + 5 * static_cast<std::ptrdiff_t>(n) * next_slot;
    next_timers.data = timer_buffer.data() + 2 * static_cast<std::ptrdiff_t>(n) * next_slot;
}

}  // namespace murmurex
