/*
 * Writes files through writeOwnerOnly and reads them back, checking that each write replaces the
 * whole content and that failures are reported.
 */
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "winshell/fs.h"

namespace lumaq::winshell {

TEST(Files, WrittenInPlaceWholeAndReadBack) {
  test::TempDir dir("lumaq-fs-");
  const std::filesystem::path file = dir / "state";
  ASSERT_TRUE(writeOwnerOnly(file, std::string(100'000, 'x')));
  // A shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(writeOwnerOnly(file, R"({"base":"http://127.0.0.1:1","token":"t"})"));
  auto text = readFile(file);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, R"({"base":"http://127.0.0.1:1","token":"t"})");
  ASSERT_TRUE(writeOwnerOnly(file, ""));
  EXPECT_EQ(*readFile(file), "");
  // Makes the file missing for the read below, and leaves the last write without a parent folder.
  DeleteFileW(file.c_str());

  auto missing = readFile(file);
  ASSERT_FALSE(missing);
  // The Win32 error must come through unchanged in the system category.
  EXPECT_EQ(missing.error().code(), std::error_code(ERROR_FILE_NOT_FOUND, std::system_category()));
  EXPECT_FALSE(writeOwnerOnly(file / "below-a-missing-folder", "x"));
}

}  // namespace lumaq::winshell
