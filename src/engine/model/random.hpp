#pragma once

#include <cstdint>
#include <random>

namespace murmurex {

// The standard 32-bit Mersenne Twister with the engine's two conversions to
// double. Copying copies the whole state, so a copy continues independently.
class MT19937 {
public:
    explicit MT19937(std::uint32_t seed) : engine_(seed) {}

    std::uint32_t next_u32() { return static_cast<std::uint32_t>(engine_()); }

    // The first output supplies the low 21 bits (its top 21), the second the
    // high 32; other 53-bit conventions give different doubles.
    double draw_canonical() {
        const std::uint64_t low = next_u32() >> 11;
        const std::uint64_t high = next_u32();
        return static_cast<double>((high << 21) | low) * 0x1.0p-53;
    }

    // Difference, then product, then sum: each rounded on its own (no FMA).
    double draw_uniform(double lo, double hi) {
        const double u = draw_canonical();
        const double width = hi - lo;
        const double scaled = u * width;
        return scaled + lo;
    }

    // The full state as the classic 624 words plus the index of the next word
    // to temper: 624 means the words are used up and the next output twists.
    // A freshly seeded engine reads back the seeding words with index 624.
    void save_state(std::uint32_t* words624, std::uint32_t& index) const;
    // The inverse of save_state; precondition: index <= 624.
    void load_state(const std::uint32_t* words624, std::uint32_t index);

private:
    std::mt19937 engine_;
};

}  // namespace murmurex
