#pragma once

namespace murmurex {

// Instruction-set paths of the hot kernels, chosen once per process from the
// features the CPU and the OS make usable. Every path gives the same bits:
// the build forbids contraction to FMA, and vector add, multiply and divide
// round each lane exactly as the scalar operations do.
enum class Isa : int { kBaseline = 0, kAvx2 = 1, kAvx512 = 2 };

// The path the kernels use in this process.
Isa selected_isa();
// "baseline" (SSE2, any x86-64), "avx2" or "avx512".
const char* isa_name(Isa isa);
inline const char* selected_isa_name() { return isa_name(selected_isa()); }

}  // namespace murmurex
