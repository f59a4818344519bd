#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace murmurex::measures {

// The bin codes of one run of pairs (i, j) for edges width * k: the inner loop of the
// all-pairs sums, in one version per instruction set. A code is a bin only where the pair's
// distance is clear of both its edges by far more than the error of the estimate, so every
// version bins every pair as hypot does, and the sums it feeds are exact: all versions give
// the same counts and sums bit for bit, whatever estimate each uses.
struct UniformCodes {
    double inverse_width2;  // 1 / width**2
    double bins;
    double reach2;          // in bins**2: beyond it a pair is clearly past the last edge
    double smallest2;       // below it the squares may have lost their precision
    double scale;           // of the fixed-point dot products
};

// The distance in bin widths, from d2 / width**2 by a single-precision square root: within
// 2e-7 of its value, far inside kCodeTolerance.
inline constexpr double kCodeTolerance = 1e-6;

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

// For k < m: dots[k] = fixed_point(ui*uj[k] + vi*vj[k], scale), and code[k] the bin of the
// pair's distance where it is clear of both edges, else -1 (beyond reach) or -2 (left to the
// exact check). With lj, a pair of other labels is beyond reach.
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

// The one pair's code from its squared distance, as the vector versions compute it (their
// tails); static, so each version keeps its own copy built for its instruction set.
static inline std::int32_t uniform_code(const UniformCodes& u, double d2) {
    const double g2 = d2 * u.inverse_width2;
    const auto g = static_cast<double>(__builtin_sqrtf(static_cast<float>(g2)));
    const auto b = static_cast<std::int32_t>(g < u.bins ? g : u.bins);
    const double low = static_cast<double>(b);
    const double margin = g * kCodeTolerance;
    // Bitwise, not short-circuit: no branch.
    const bool clear = (g - low > margin) & (low + 1.0 - g > margin) & (g < u.bins) & (d2 >= u.smallest2);
    const std::int32_t other = g2 > u.reach2 ? -1 : -2;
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
