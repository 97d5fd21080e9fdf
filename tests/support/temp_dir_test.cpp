/*
 * Checks a TempDir's folder while the object lives and again after its scope has ended, with and
 * without keep().
 */
#include "support/temp_dir.h"

#include <fstream>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace lumaq::test {
namespace {

TEST(TempDir, FreshOwnerOnlyAndGoneWithEverythingInIt) {
  // Copied out of the block, since the path must be looked up after the object is gone.
  std::filesystem::path kept;
  {
    TempDir a("lumaq-support-"), b("lumaq-support-");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(std::filesystem::is_empty(a.path()));
    EXPECT_TRUE(a.path().filename().string().starts_with("lumaq-support-")) << a.path();
    EXPECT_TRUE(platform::ownerOnly(a.path()).value_or(false));
    // Nested content makes the removal prove itself on more than an empty folder.
    std::filesystem::create_directories(a / "below" / "deeper");
    std::ofstream(a / "below" / "deeper" / "file") << "x";
    kept = a.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(TempDir, AKeptFolderOutlivesIt) {
  std::filesystem::path kept;
  {
    TempDir dir("lumaq-support-");
    std::ofstream(dir / "evidence") << "x";
    dir.keep();
    kept = dir.path();
  }
  EXPECT_TRUE(std::filesystem::exists(kept / "evidence"));
  // The destructor skips a kept folder, so the test removes it itself.
  std::filesystem::remove_all(kept);
}

}  // namespace
}  // namespace lumaq::test
