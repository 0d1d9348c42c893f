#include "platform/tray_pixmap.h"

#include <gtest/gtest.h>

namespace oxel {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(TrayPixmap, EachPixelBecomesAlphaRedGreenBlueInRowOrder) {
  // Two rows of two pixels, each channel distinct, one translucent pixel: the
  // alpha moves to the front and the colour is left as it is (not premultiplied).
  const RgbaImage image{2,
                        2,
                        {0x01, 0x02, 0x03, 0xFF, 0x11, 0x12, 0x13, 0x80,  //
                         0x21, 0x22, 0x23, 0x00, 0x31, 0x32, 0x33, 0x7F}};
  const auto argb = argb32_pixmap(image);
  ASSERT_TRUE(argb) << argb.message();
  EXPECT_EQ(*argb, (Bytes{0xFF, 0x01, 0x02, 0x03, 0x80, 0x11, 0x12, 0x13,  //
                          0x00, 0x21, 0x22, 0x23, 0x7F, 0x31, 0x32, 0x33}));
}

TEST(TrayPixmap, FlatTrayImageGivesItsColourBehindAnOpaqueAlpha) {
  RgbaImage image{32, 32, {}};
  for (int i = 0; i < 32 * 32; ++i) image.rgba.insert(image.rgba.end(), {0x38, 0xBD, 0xF8, 0xFF});
  const auto argb = argb32_pixmap(image);
  ASSERT_TRUE(argb) << argb.message();
  ASSERT_EQ(argb->size(), 4096u);
  for (std::size_t i = 0; i < argb->size(); i += 4)
    ASSERT_EQ((Bytes{(*argb)[i], (*argb)[i + 1], (*argb)[i + 2], (*argb)[i + 3]}),
              (Bytes{0xFF, 0x38, 0xBD, 0xF8}))
        << "pixel " << i / 4;
}

TEST(TrayPixmap, ImagesThatDoNotHoldTheirPixelsAreRefused) {
  struct Case {
    RgbaImage image;
    std::string message;
  };
  const Case cases[] = {
      {{0, 0, {}}, "the tray image 0x0 is empty"},
      {{32, 0, {}}, "the tray image 32x0 is empty"},
      {{32, 32, Bytes(4095)}, "the tray image 32x32 needs 4096 bytes of RGBA, it has 4095"},
      {{32, 32, Bytes(4100)}, "the tray image 32x32 needs 4096 bytes of RGBA, it has 4100"},
      // 65536 x 65536 x 4 does not fit 32 bits: computed as 0 there, the empty buffer would pass.
      {{65536, 65536, {}}, "the tray image 65536x65536 needs 17179869184 bytes of RGBA, it has 0"},
  };
  for (const auto& c : cases) {
    const auto argb = argb32_pixmap(c.image);
    ASSERT_FALSE(argb) << c.message;
    EXPECT_EQ(argb.message(), c.message);
  }
}

}  // namespace
}  // namespace oxel
