/*
 * Exercises whole-file writing and reading in a temporary folder: replacement, failure and a
 * missing file. The failure cases check both the reported error and what is left on disk, since a
 * failed write must not cost the old content.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace lumaq {
namespace {

// GoogleTest builds a new fixture object for each test, so no test sees another's files.
class FilesIn : public ::testing::Test {
 protected:
  test::TempDir dir_{"lumaq-base-files-"};
};

TEST_F(FilesIn, ReplacedWholeAndReadBack) {
  const auto file = dir_ / "record.json";
  ASSERT_TRUE(writeFileAtomic(file, std::string(100'000, 'x'), FileAccess::OwnerOnly));
  // A shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(writeFileAtomic(file, R"({"token":"t"})", FileAccess::OwnerOnly));
  // The fallback text differs from every expected content, so a failed read can't pass for a good
  // one, not even for the empty file below.
  EXPECT_EQ(readWholeFile(file).value_or("<unreadable>"), R"({"token":"t"})");
  EXPECT_TRUE(platform::ownerOnly(file).value_or(false));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "record.json.tmp"));
  ASSERT_TRUE(writeFileAtomic(file, "", FileAccess::OwnerOnly));
  EXPECT_EQ(readWholeFile(file).value_or("<unreadable>"), "");
}

TEST_F(FilesIn, AFailedWriteLeavesTheOldFileWhole) {
  const auto file = dir_ / "state.bin";
  ASSERT_TRUE(writeFileAtomic(file, "old set-up", FileAccess::OwnerOnly));
  // The companion's name is taken by a folder, so the new content has nowhere to go.
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "state.bin.tmp"));
  auto s = writeFileAtomic(file, "new set-up", FileAccess::OwnerOnly);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text().starts_with("write ")) << s.error().text();
  EXPECT_EQ(readWholeFile(file).value_or("<unreadable>"), "old set-up");

  // A missing parent folder is not created; the write fails and the system's code stays readable.
  auto below = writeFileAtomic(dir_ / "no-such-folder" / "file", "x", FileAccess::OwnerOnly);
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().code(), std::errc::no_such_file_or_directory);
}

TEST_F(FilesIn, AMissingFileSaysSoAndNamesItself) {
  const auto file = dir_ / "none";
  auto got = readWholeFile(file);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), std::errc::no_such_file_or_directory);
  // The path belongs in the text, as the code alone doesn't say which file was missing.
  EXPECT_NE(got.error().text().find("none"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace lumaq
