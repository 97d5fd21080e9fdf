#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>

#include "invite/qr.h"
#include "qr_cases.h"
#include "support/temp_dir.h"

namespace lumaq::invite {
namespace {

// What zbarimg reads from the image, without its closing line feed.
std::optional<std::string> scan(const std::vector<uint8_t>& png) {
  test::TempDir dir;
  const auto path = dir / "code.png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  FILE* p = ::popen(("zbarimg --raw -q --nodbus -Sbinary '" + path.string() + "'").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A real decoder reads back exactly the text (zbarimg is a host program: this test is Linux's).
TEST(InviteQRPNG, DecodesToTheText) {
  for (const auto& c : qrcases::cases()) {
    SCOPED_TRACE(c.name);
    auto png = QRPNG(c.text);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    EXPECT_EQ(scan(*png), c.text);
  }
}

}  // namespace
}  // namespace lumaq::invite
