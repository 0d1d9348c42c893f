#pragma once
#include <cstdint>

namespace oxel {

// The rate of the samples handed to the speech engine: every capture is brought to it.
inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;

}  // namespace oxel
