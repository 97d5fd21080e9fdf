#pragma once
// The permission bits of a file or folder on Linux; a test failure when it cannot be read.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace lumaq::test {

inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace lumaq::test
