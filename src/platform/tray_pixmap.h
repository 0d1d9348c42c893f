#pragma once
// The tray image in the form status-notifier hosts read: ARGB32 pixels in network
// byte order (the bytes A, R, G, B of each pixel), rows from the top, straight
// (not premultiplied) alpha.
#include <cstdint>
#include <vector>

#include "core/result.h"
#include "platform/shell.h"

namespace oxel {

// Fails when the image is empty or its bytes do not fill width x height pixels.
Result<std::vector<std::uint8_t>> argb32_pixmap(const RgbaImage& image);

}  // namespace oxel
