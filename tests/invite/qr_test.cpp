/*
 * Reads the PNGs from QRPNG back with libpng and checks size, format and a few pixels against the
 * version each shared case expects. sideFor gives the expected width and readPNG the decoded
 * image. Text too long for a QR code must yield an error.
 */
#include "invite/qr.h"

#include <gtest/gtest.h>
#include <png.h>

#include <vector>

#include "invite/link.h"
#include "qr_cases.h"

namespace lumaq::invite {
namespace {

// Six pixels a module, with four quiet modules on each side of the 4v + 17: version 1 gives 6 *
// (21 + 8) = 174.
uint32_t sideFor(int version) { return 6 * (4 * static_cast<uint32_t>(version) + 17 + 8); }

struct Image {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colorType = 0;
  std::vector<uint8_t> gray;  // one byte a pixel
};

Image readPNG(const std::vector<uint8_t>& png) {
  Image img;
  // Bit depth and colour type as stored, before any conversion.
  if (png.size() > 25) {
    // Signature, chunk length and type, width and height take the first 24 bytes.
    img.bitDepth = png[24];
    img.colorType = png[25];
  }
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) return img;
  im.format = PNG_FORMAT_GRAY;
  img.gray.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, img.gray.data(), 0, nullptr)) return img;
  // Set last, so a failed read leaves both at 0 and the width check stops the test before it
  // indexes gray.
  img.width = im.width;
  img.height = im.height;
  return img;
}

TEST(InviteQRPNG, SmallestVersionInTheMostCompactMode) {
  for (const auto& c : qrcases::cases()) {
    SCOPED_TRACE(c.name);
    auto png = QRPNG(c.text);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    Image img = readPNG(*png);
    EXPECT_EQ(img.bitDepth, 1);
    EXPECT_EQ(img.colorType, PNG_COLOR_TYPE_GRAY);
    ASSERT_EQ(img.width, sideFor(c.version));
    ASSERT_EQ(img.height, img.width);
    // The quiet zone is white; the finder pattern's corner module starts right after it.
    for (uint32_t x = 0; x < img.width; ++x) ASSERT_EQ(img.gray[x + 23 * img.width], 255) << x;
    // Four quiet modules of six pixels end at 23, so the corner module covers 24 to 29.
    for (uint32_t y = 24; y < 30; ++y) {
      for (uint32_t x = 24; x < 30; ++x) ASSERT_EQ(img.gray[x + y * img.width], 0) << x << "," << y;
    }
  }
}

TEST(InviteQRPNG, EmptyTextIsVersionOne) {
  auto png = QRPNG("");
  ASSERT_TRUE(png.has_value()) << png.error().text();
  EXPECT_EQ(readPNG(*png).width, sideFor(1));
}

TEST(InviteQRPNG, TooLong) {
  // Each is one past version 40 at level M: 2331 bytes, or 5596 digits.
  for (const std::string& text : {std::string(2332, 'a'), std::string(5597, '1')}) {
    auto png = QRPNG(text);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().text(), "text too long to encode as QR");
  }
}

}  // namespace
}  // namespace lumaq::invite
