#pragma once
// A folder of one test's own in the system's temporary folder: fresh, open to the current user only, and
// removed with all it holds when the test is done. Header-only, so that every test and benchmark that
// links the platform seam has it without a library of its own.
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace lumaq::test {

class TempDir {
 public:
  // Throws when no folder can be made: the test cannot go on, and GoogleTest reports the reason.
  explicit TempDir(std::string_view prefix = "lumaq-test-") {
    auto made = platform::makeOwnerOnlyDir(std::filesystem::temp_directory_path(), prefix);
    if (!made) throw std::system_error(made.error(), "cannot make a temporary folder");
    path_ = *made;
  }
  ~TempDir() {
    if (kept_) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // Leaves the folder with what it holds, for a look at what a failed test left.
  void keep() { kept_ = true; }

 private:
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace lumaq::test
