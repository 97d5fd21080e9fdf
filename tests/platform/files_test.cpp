#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.h"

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

// A folder made the ordinary way takes the system's defaults, which let others in. It is made straight in
// the system's temporary folder: below an owner-only one, Windows would hand it that folder's list.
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

// Made the ordinary way straight in the system's temporary folder (as above), the file lets others in until it
// is restricted; its content stays.
TEST(Files, AnOpenFileIsRestrictedToItsOwner) {
  const auto open = std::filesystem::temp_directory_path() / "lumaq-platform-test-open-file";
  std::filesystem::remove(open);
  std::ofstream(open) << "content";
  std::filesystem::permissions(open, std::filesystem::perms::all);
  const bool before = ownerOnly(open).value_or(true);
  const std::error_code ec = restrictToOwner(open);
  const bool after = ownerOnly(open).value_or(false);
  const std::string content = readFile(open).value_or("<unreadable>");
  std::filesystem::remove(open);
  EXPECT_FALSE(before);
  EXPECT_FALSE(ec) << ec.message();
  // Wine takes the call but keeps the file's Unix mode, and shows the list that mode gives.
  if (!after && std::getenv("WINEPREFIX") != nullptr) GTEST_SKIP() << "Wine keeps no access list set on a file";
  EXPECT_TRUE(after);
  EXPECT_EQ(content, "content");
  EXPECT_TRUE(restrictToOwner(open)) << "a missing file is an error";
}

TEST(Files, MissingParentOrPathIsAnError) {
  test::TempDir dir;
  const auto missing = dir / "missing" / "below";
  EXPECT_FALSE(makeOwnerOnlyDir(missing, kPrefix));
  EXPECT_FALSE(ownerOnly(missing));
}

class FileIn : public ::testing::Test {
 protected:
  test::TempDir tmp_{kPrefix};
  const std::filesystem::path& dir_ = tmp_.path();
};

// A second, shorter write leaves nothing of the first; the file is the user's alone, even one that was
// there before, made the ordinary way.
TEST_F(FileIn, WriteTruncatesAndIsOwnerOnly) {
  const auto open = dir_ / "was-there";
  std::ofstream(open) << "made the ordinary way, and longer than what follows";
  std::filesystem::permissions(open, std::filesystem::perms::all);
  for (const auto& file : {dir_ / "state", open}) {
    SCOPED_TRACE(file.string());
    ASSERT_FALSE(writeFileSynced(file, std::string(5000, 'a')));
    ASSERT_FALSE(writeFileSynced(file, "short"));
    EXPECT_EQ(readFile(file).value_or("<unreadable>"), "short");
    EXPECT_TRUE(ownerOnly(file).value_or(false));
  }
}

TEST_F(FileIn, ReplaceSwapsInTheNewFile) {
  const auto file = dir_ / "state", tmp = dir_ / "state.tmp";
  ASSERT_FALSE(writeFileSynced(file, "old"));
  ASSERT_FALSE(writeFileSynced(tmp, "new"));
  ASSERT_FALSE(replaceFile(tmp, file));
  EXPECT_EQ(readFile(file).value_or("<unreadable>"), "new");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  EXPECT_TRUE(replaceFile(tmp, file)) << "nothing left to move";
}

TEST_F(FileIn, MissingFileSaysSo) {
  auto got = readFile(dir_ / "none");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(writeFileSynced(dir_ / "no-such-folder" / "file", "x"));
}

TEST_F(FileIn, BytesRoundTripUnchanged) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\r\n\n\r";
  ASSERT_FALSE(writeFileSynced(dir_ / "binary", bytes));
  EXPECT_EQ(readFile(dir_ / "binary").value_or(""), bytes);
}

}  // namespace
}  // namespace lumaq::platform
