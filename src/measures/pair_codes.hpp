#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murmurex::measures {

// The bin codes of one run of pairs (i, j) for edges width * k: the inner loop of the
// all-pairs sums, in one version per instruction set. Every version does the same IEEE
// operations on each pair, so all give the same codes and dot products bit for bit.
struct UniformCodes {
    double inverse_width, bins, reach, tolerance, smallest, scale;
};

// 1.5 * 2**52: t + kRounder keeps round(t) in its low bits for |t| < 2**51, in any vector
// width alike (no conversion instruction, whose rounding could differ between sets).
inline constexpr double kRounder = 6755399441055744.0;
inline constexpr std::int64_t kRounderBits = 0x4338000000000000;

// The dot product in fixed point: round(dot * scale), exactly as the vector versions compute it.
static inline std::int64_t fixed_point(double dot, double scale) {
    const double t = dot * scale + kRounder;
    std::int64_t bits;
    std::memcpy(&bits, &t, sizeof bits);
    return bits - kRounderBits;
}

// For k < m: dots[k] = fixed_point(ui*uj[k] + vi*vj[k], scale), and code[k] the bin of the pair's distance
// s = sqrt(dx*dx + dy*dy) where s / width is clear of both edges, else -1 (beyond reach)
// or -2 (left to the exact check). With lj, a pair of other labels is beyond reach.
using UniformCodesFn = void (*)(const UniformCodes& u, double xi, double yi, double ui, double vi,
                                std::int64_t li, const double* xj, const double* yj, const double* uj,
                                const double* vj, const std::int64_t* lj, std::uint32_t m, std::int64_t* dots,
                                std::int32_t* code);

void uniform_codes_baseline(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                            const double* xj, const double* yj, const double* uj, const double* vj,
                            const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code);
void uniform_codes_avx2(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                        const double* xj, const double* yj, const double* uj, const double* vj,
                        const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code);
void uniform_codes_avx512(const UniformCodes& u, double xi, double yi, double ui, double vi, std::int64_t li,
                          const double* xj, const double* yj, const double* uj, const double* vj,
                          const std::int64_t* lj, std::uint32_t m, std::int64_t* dots, std::int32_t* code);

// The one pair's code, as every version computes it (the vector versions' tails); static, so each
// version keeps its own copy built for its instruction set.
static inline std::int32_t uniform_code(const UniformCodes& u, double s) {
    const double g = s * u.inverse_width;
    const auto b = static_cast<std::int32_t>(g < u.bins ? g : u.bins);
    const double low = static_cast<double>(b);
    const double margin = g * u.tolerance;
    // Bitwise, not short-circuit: no branch.
    const bool clear = (g - low > margin) & (low + 1.0 - g > margin) & (g < u.bins) & (s >= u.smallest);
    const std::int32_t other = s > u.reach ? -1 : -2;
    return clear ? b : other;
}

// The instruction sets of the pair kernels, best first; the selected one is the best the CPU
// and the OS make usable (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F,-AVX2 forces a lower one).
enum class PairPath { kAvx512, kAvx2, kBaseline };
PairPath usable_pair_path();
PairPath selected_pair_path();
// Tests only: use `path` (if usable; else the best usable below it) from now on; returns it.
PairPath select_pair_path(PairPath path);
UniformCodesFn uniform_codes_kernel();
const char* pair_path_name(PairPath path);

}  // namespace murmurex::measures
