/*
 * Checks the shape of a log line and its time stamp.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cctype>

namespace lumaq {

// "YYYY/MM/DD HH:MM:SS " with digits where the letters stand.
bool hasStampShape(const std::string& line) {
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    // A 'd' in the shape asks for a digit; other characters must match exactly.
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return true;
}

TEST(Log, LineFormatAddsLineBreakOnce) {
  for (const char* msg : {"hello", "hello\n"}) {
    std::string line = formatLogLine(0, msg);
    EXPECT_TRUE(hasStampShape(line)) << line;
    EXPECT_TRUE(line.ends_with(" hello\n")) << line;
    // The first line feed being the last character proves there is just one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(Log, LocalTimeFields) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so month 0 prints as 01.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving time applies.
  tm.tm_isdst = -1;
  EXPECT_EQ(formatLogLine(std::mktime(&tm), "x"), "2026/01/02 03:04:05 x\n");
}

}  // namespace lumaq
