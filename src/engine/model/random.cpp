#include <cstddef>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "model/random.hpp"

namespace murmurex {

namespace {
constexpr std::size_t kStateWords = 624;
}  // namespace

// std::mt19937 keeps its words private; its stream form is the only standard
// way in. libstdc++ writes the 624 words in storage order followed by the
// read index, which is exactly the classic representation.
void MT19937::save_state(std::uint32_t* words624, std::uint32_t& index) const {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text << engine_;
    std::istringstream in(text.str());
    in.imbue(std::locale::classic());
    for (std::size_t i = 0; i < kStateWords; ++i) in >> words624[i];
    in >> index;
    if (!in) throw std::logic_error("MT19937: the standard library's engine text has no read index");
}

void MT19937::load_state(const std::uint32_t* words624, std::uint32_t index) {
    std::ostringstream text;
    text.imbue(std::locale::classic());
    for (std::size_t i = 0; i < kStateWords; ++i) text << words624[i] << ' ';
    text << index;
    std::istringstream in(text.str());
    in.imbue(std::locale::classic());
    in >> engine_;
}

}  // namespace murmurex
