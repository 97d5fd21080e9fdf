#pragma once
// A whole file, byte for byte; empty when it cannot be read, which the test's comparison then shows.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace lumaq::test {

inline std::string readText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace lumaq::test
