#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace lumaq {

TEST(Log, LineFormatAddsLineBreakOnce) {
  std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} hello\n)");
  EXPECT_TRUE(std::regex_match(formatLogLine(0, "hello"), shape));
  EXPECT_TRUE(std::regex_match(formatLogLine(0, "hello\n"), shape));
}

TEST(Log, LocalTimeFields) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  EXPECT_EQ(formatLogLine(std::mktime(&tm), "x"), "2026/01/02 03:04:05 x\n");
}

}  // namespace lumaq
