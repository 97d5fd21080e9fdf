#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>

namespace lumaq::platform {
namespace {

constexpr std::string_view kPrefix = "lumaq-platform-test-";

TEST(Files, OwnerOnlyDirIsNewPrivateAndRemovable) {
  const auto parent = std::filesystem::temp_directory_path();
  auto a = makeOwnerOnlyDir(parent, kPrefix);
  auto b = makeOwnerOnlyDir(parent, kPrefix);
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).message();
  EXPECT_NE(*a, *b);
  for (const auto& dir : {*a, *b}) {
    EXPECT_EQ((dir.parent_path() / "").lexically_normal(), (parent / "").lexically_normal());
    EXPECT_TRUE(dir.filename().string().starts_with(kPrefix)) << dir;
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    auto only = ownerOnly(dir);
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_TRUE(*only) << dir;
    std::ofstream(dir / "inside") << "x";  // what is made inside may be written
    EXPECT_TRUE(std::filesystem::exists(dir / "inside"));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
}

// A folder made the ordinary way takes the system's defaults, which let others in.
TEST(Files, OrdinaryDirIsNotOwnerOnly) {
  const auto open = std::filesystem::temp_directory_path() / "lumaq-platform-test-open";
  std::filesystem::remove_all(open);
  ASSERT_TRUE(std::filesystem::create_directory(open));
  std::filesystem::permissions(open, std::filesystem::perms::all);
  auto only = ownerOnly(open);
  std::filesystem::remove_all(open);
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_FALSE(*only);
}

TEST(Files, MissingParentOrPathIsAnError) {
  const auto missing = std::filesystem::temp_directory_path() / "lumaq-platform-test-missing" / "below";
  EXPECT_FALSE(makeOwnerOnlyDir(missing, kPrefix));
  EXPECT_FALSE(ownerOnly(missing));
}

}  // namespace
}  // namespace lumaq::platform
