#pragma once
// A fresh owner-only folder for each test of whole files, removed afterwards.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace lumaq {

class FilesIn : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::makeOwnerOnlyDir(std::filesystem::temp_directory_path(), "lumaq-base-files-");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

}  // namespace lumaq
