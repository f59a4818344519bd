#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace murmurex {

// Shortest round-trip text of a double, spelled as Python spells it
// ("0.1", "nan", "inf", "-inf"), for error messages.
inline std::string format_number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

}  // namespace murmurex
