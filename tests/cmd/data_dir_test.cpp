#include "cmd/data_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cmd/memory.h"

namespace lumaq::cmd {
namespace {

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaq-cmd-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  std::filesystem::path root;
};

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace

TEST_F(DataDir, UnderXdgDataHomeElseHome) {
  ::setenv("HOME", (root / "home").c_str(), 1);
  auto fromHome = dataDir();
  ASSERT_TRUE(fromHome) << fromHome.error().text();
  EXPECT_EQ(*fromHome, root / "home/.local/share/lumaq-customer");
  EXPECT_EQ(modeOf(*fromHome), 0700u);
  EXPECT_EQ(modeOf(root / "home/.local/share"), 0700u);

  ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  EXPECT_EQ(*dataDir(), root / "data/lumaq-customer");
  EXPECT_TRUE(dataDir());  // an existing directory is fine
  // A relative value does not count.
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(*dataDir(), root / "home/.local/share/lumaq-customer");
}

TEST_F(DataDir, Errors) {
  auto none = dataDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "XDG_DATA_HOME and HOME are not set");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(dataDir().error().text(), "XDG_DATA_HOME and HOME are not set");

  std::ofstream(root / "file") << "in the way";
  ::setenv("XDG_DATA_HOME", (root / "file").c_str(), 1);
  auto blocked = dataDir();
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find("Not a directory"), std::string::npos) << blocked.error().text();
}

TEST(SoftMemoryLimit, TrimsOnlyPastTheLimitWithMemoryToGive) {
  EXPECT_FALSE(shouldTrim(kSoftMemoryLimit - 1, 8u << 20));
  EXPECT_FALSE(shouldTrim(kSoftMemoryLimit, 0));
  EXPECT_TRUE(shouldTrim(kSoftMemoryLimit, 1u << 20));
  EXPECT_EQ(kSoftMemoryLimit, 25165824u);
}

}  // namespace lumaq::cmd
