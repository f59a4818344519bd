#pragma once

#include <cstdint>

namespace murmurex {

// One member's part of `total` items split among `members`: contiguous, in
// member order, sizes differing by at most one, together exactly 0 ... total.
struct Share {
    std::int32_t begin;
    std::int32_t end;  // one past the last
};

inline Share share_of(std::int32_t total, int member, int members) {
    // 64 bits: total * members must not wrap for a total near the int32 limit.
    const auto at = [&](int m) {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(total) * m / members);
    };
    return {at(member), at(member + 1)};
}

}  // namespace murmurex
