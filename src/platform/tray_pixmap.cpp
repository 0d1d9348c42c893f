/*
 * Converts an RGBA image into the ARGB bytes a status-notifier host reads, after checking that the
 * byte count matches the size.
 */
#include "platform/tray_pixmap.h"

#include <string>

namespace oxel {

Result<std::vector<std::uint8_t>> argb32_pixmap(const RgbaImage& image) {
  const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
  // This check comes before the size check, which would otherwise accept a 0-wide image with an
  // empty buffer, since 0 x h x 4 is 0.
  if (image.width == 0 || image.height == 0) return make_error("the tray image " + size + " is empty");
  // In 64 bits: width x height x 4 cannot overflow there.
  const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
  if (image.rgba.size() != expected)
    return make_error("the tray image " + size + " needs " + std::to_string(expected) +
                      " bytes of RGBA, it has " + std::to_string(image.rgba.size()));

  std::vector<std::uint8_t> argb(image.rgba.size());
  // Moves alpha to the front of each 4-byte pixel: RGBA bytes (10, 20, 30, 255) become (255, 10,
  // 20, 30).
  for (std::size_t i = 0; i < argb.size(); i += 4) {
    argb[i] = image.rgba[i + 3];
    argb[i + 1] = image.rgba[i];
    argb[i + 2] = image.rgba[i + 1];
    argb[i + 3] = image.rgba[i + 2];
  }
  return argb;
}

}  // namespace oxel
