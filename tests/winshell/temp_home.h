#pragma once
// A throw-away home for one test: fresh XDG directories in a temporary
// folder, set in the environment for the test and removed afterwards. The
// system's data directories are one of them too, so that what is installed
// on the machine does not leak in.
#include <stdlib.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace lumaq::winshell {

class TempHome {
 public:
  TempHome() {
    for (const char* var : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "XDG_DATA_DIRS"}) {
      std::filesystem::path dir = root_ / var;
      std::filesystem::create_directories(dir);
      ::setenv(var, dir.c_str(), 1);
    }
    ::setenv("HOME", root_.path().c_str(), 1);
  }
  std::filesystem::path dir(const char* var) const { return root_ / var; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  test::TempDir root_{"lumaq-winshell-"};
};

}  // namespace lumaq::winshell
