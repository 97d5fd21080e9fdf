// The usage text's paths on Linux, from XDG_DATA_HOME.
#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/options.h"
#include "cmd/platform_usage.h"

namespace lumaq::cmd {

TEST(UsageText, NamesThisUsersDataDirectoryAndLog) {
  const char* was = std::getenv("XDG_DATA_HOME");
  // Keeps a copy, since setenv may invalidate the pointer from getenv. After that, the pointer
  // serves only to tell an unset variable from an empty one, so that each is restored as it was.
  std::string saved = was != nullptr ? was : "";
  ::setenv("XDG_DATA_HOME", "/home/ann/.data", 1);
  std::string usage = usageText();
  EXPECT_NE(usage.find(fmt::format("  /home/ann/.data/lumaq-customer\n    \tthe data directory: {}\n", dataDirRule())),
            std::string::npos)
      << usage;
  EXPECT_NE(usage.find("  /home/ann/.data/lumaq-customer/lumaq-customer.log\n    \tthe log\n"), std::string::npos)
      << usage;
  // Building the text must name the folder without creating it.
  EXPECT_FALSE(std::filesystem::exists("/home/ann/.data"));
  if (was != nullptr) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace lumaq::cmd
