#include "invite/qr.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "invite/link.h"

namespace lumaq::invite {
namespace {

// Bytes a version holds in byte mode at level M (ISO/IEC 18004, table 7).
constexpr int kByteCapacityM[40] = {14,   26,   42,   62,   84,   106,  122,  152,  180,  213,
                                    251,  287,  331,  362,  412,  450,  504,  560,  624,  666,
                                    711,  779,  857,  911,  997,  1059, 1125, 1190, 1264, 1370,
                                    1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

int byteModeVersion(size_t len) {
  for (int v = 1; v <= 40; ++v) {
    if (len <= static_cast<size_t>(kByteCapacityM[v - 1])) return v;
  }
  return 0;
}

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
    img.bitDepth = png[24];
    img.colorType = png[25];
  }
  png_image im{};
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&im, png.data(), png.size())) return img;
  im.format = PNG_FORMAT_GRAY;
  img.gray.resize(PNG_IMAGE_SIZE(im));
  if (!png_image_finish_read(&im, nullptr, img.gray.data(), 0, nullptr)) return img;
  img.width = im.width;
  img.height = im.height;
  return img;
}

// What zbarimg reads from the image, without its closing line feed.
std::optional<std::string> scan(const std::vector<uint8_t>& png) {
  std::string path = testing::TempDir() + "qr_test_" + std::to_string(::getpid()) + ".png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  FILE* p = ::popen(("zbarimg --raw -q --nodbus -Sbinary '" + path + "'").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  ::unlink(path.c_str());
  if (status != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Link sampleLink() {
  Link l{.Version = 1, .Key = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=", .IP = *InnerAddr::parse("10.8.0.7")};
  for (int i = 1; i <= 3; ++i) {
    std::string n = std::to_string(i);
    l.Nodes.push_back({"node" + n + ".example.net:51820", "HIgo9xNzJMWLKASShiTqIybxZ0U3wGLiUeJ1PKf8ykw=",
                       *InnerAddr::parse("10.8.0." + n)});
  }
  return l;
}

struct QRCase {
  const char* name;
  std::string text;
  int version;
};

TEST(InviteQRPNG, SmallestVersionInTheMostCompactMode) {
  const std::string link = String(sampleLink());
  const QRCase cases[] = {
      {"invitation link", link, byteModeVersion(link.size())},
      {"34 digits fill version 1 in numeric mode", std::string(34, '7'), 1},
      {"35 digits", std::string(35, '7'), 2},
      {"20 alphanumerics fill version 1", "LUMAQ-CONTROL://INV/", 1},
      {"21 alphanumerics", "LUMAQ-CONTROL://INV/X", 2},
      {"14 bytes fill version 1", "lumaq-control:", 1},
      {"15 bytes", "lumaq-control:/", 2},
      {"bytes beyond ascii", "h\xc3\xa9llo w\xc3\xb6rld", 1},
      {"version 40 full", std::string(2331, 'a'), 40},
  };
  for (const auto& c : cases) {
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
    for (uint32_t y = 24; y < 30; ++y) {
      for (uint32_t x = 24; x < 30; ++x) ASSERT_EQ(img.gray[x + y * img.width], 0) << x << "," << y;
    }
    EXPECT_EQ(scan(*png), c.text);
  }
}

TEST(InviteQRPNG, EmptyTextIsVersionOne) {
  auto png = QRPNG("");
  ASSERT_TRUE(png.has_value()) << png.error().text();
  EXPECT_EQ(readPNG(*png).width, sideFor(1));
}

TEST(InviteQRPNG, TooLong) {
  for (const std::string& text : {std::string(2332, 'a'), std::string(5597, '1')}) {
    auto png = QRPNG(text);
    ASSERT_FALSE(png.has_value());
    EXPECT_EQ(png.error().text(), "text too long to encode as QR");
  }
}

}  // namespace
}  // namespace lumaq::invite
