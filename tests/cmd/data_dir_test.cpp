#include "cmd/data_dir.h"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cmd/memory.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace lumaq::cmd {
namespace {

class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("HOME");
  }
  test::TempDir dir{"lumaq-cmd-"};
  const std::filesystem::path& root = dir.path();
};

using test::modeOf;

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

// The limit is 24 MiB: a heap just short of it is left alone however much of it is free.
TEST(SoftMemoryLimit, TrimsOnlyPastTheLimitWithMemoryToGive) {
  constexpr size_t kMiB = 1u << 20;
  const struct {
    size_t held, free;
    bool trim;
  } cases[] = {
      {25'165'823, 8 * kMiB, false},  // one byte short of 24 MiB
      {25'165'824, 0, false},         // at the limit, nothing to give back
      {25'165'824, kMiB - 1, false},  // less than a trim's worth
      {25'165'824, kMiB, true},      {64 * kMiB, 32 * kMiB, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldTrim(c.held, c.free), c.trim) << c.held << " held, " << c.free << " free";
  }
}

}  // namespace lumaq::cmd
