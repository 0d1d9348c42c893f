#pragma once
#include <cstddef>
#include <string_view>

namespace oxel {

// The length Windows counts: UTF-16 units of well-formed UTF-8 (one per code
// point, two beyond the BMP).
std::size_t utf16_length(std::string_view utf8);

}  // namespace oxel
