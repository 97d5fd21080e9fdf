#include "base/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <vector>

#include "base/files.h"
#include "base/log_fold.h"
#include "platform/files.h"
#include "support/temp_dir.h"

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

// A moment of the local calendar, with its clock face as the fold writes it.
std::time_t at(int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 5;
  tm.tm_mday = 1;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

using Lines = std::vector<std::string>;

TEST(LogFold, RepeatsWithinAMinuteBecomeOneCountedLine) {
  const std::time_t t0 = at(10, 0, 0);
  struct Step {
    std::time_t when;
    const char* message;
    Lines written;
  };
  // A node that keeps failing every 20 s beside a line that comes once, then falls quiet.
  const Step steps[] = {
      {t0, "node 10.0.0.1 did not answer: timed out", {"node 10.0.0.1 did not answer: timed out"}},
      {t0 + 5, "now using node 10.0.0.2", {"now using node 10.0.0.2"}},
      {t0 + 20, "node 10.0.0.1 did not answer: timed out\n", {}},  // the line break makes no other message
      {t0 + 40, "node 10.0.0.1 did not answer: timed out", {}},
      // Its minute is over: the count stands in for the line and opens the next minute.
      {t0 + 60,
       "node 10.0.0.1 did not answer: timed out",
       {"node 10.0.0.1 did not answer: timed out (3 more times since 10:00:00)"}},
      {t0 + 80, "node 10.0.0.1 did not answer: timed out", {}},
      // Another message after that minute brings out the count; "now using" was never repeated.
      {t0 + 150,
       "proxy: no panel node answers",
       {"node 10.0.0.1 did not answer: timed out (1 more time since 10:01:00)", "proxy: no panel node answers"}},
      // Nothing held any more: the next failure is written as it comes.
      {t0 + 151, "node 10.0.0.1 did not answer: timed out", {"node 10.0.0.1 did not answer: timed out"}},
  };
  LogFold fold;
  for (const Step& s : steps) EXPECT_EQ(fold.take(s.when, s.message), s.written) << "at +" << s.when - t0;
  EXPECT_EQ(fold.take(t0 + 152, "proxy: no panel node answers"), Lines{});
  EXPECT_EQ(fold.flush(), Lines{"proxy: no panel node answers (1 more time since 10:02:30)"});
  EXPECT_EQ(fold.flush(), Lines{}) << "a flush holds nothing back";
  EXPECT_EQ(fold.take(t0 + 153, "proxy: no panel node answers"), Lines{"proxy: no panel node answers"});
}

TEST(LogFold, AClockSetBackEndsTheMinute) {
  LogFold fold;
  const std::time_t t0 = at(10, 0, 0);
  fold.take(t0, "x");
  EXPECT_EQ(fold.take(t0 + 1, "x"), Lines{});
  EXPECT_EQ(fold.take(t0 - 3600, "x"), Lines{"x (2 more times since 10:00:00)"});
}

TEST(LogFold, MessagesBeyondTheTrackedOnesAreWrittenAsTheyCome) {
  LogFold fold;
  const std::time_t t0 = at(10, 0, 0);
  for (size_t i = 0; i < LogFold::kMaxTracked; ++i) fold.take(t0, fmt::format("line {}", i));
  EXPECT_EQ(fold.take(t0, "one more"), Lines{"one more"});
  EXPECT_EQ(fold.take(t0 + 1, "one more"), Lines{"one more"});
  EXPECT_EQ(fold.take(t0 + 1, "line 0"), Lines{});
}

std::string fileText(const std::filesystem::path& file) { return readWholeFile(file).value_or("<unreadable>"); }

size_t lineCount(const std::string& text) { return static_cast<size_t>(std::ranges::count(text, '\n')); }

class LogFile : public ::testing::Test {
 protected:
  ~LogFile() override { setLogFile(-1); }
  test::TempDir dir_{"lumaq-base-log-"};
  std::filesystem::path file_ = dir_ / "lumaq-customer.log";
  std::filesystem::path earlier_ = dir_ / "lumaq-customer.log.1";
};

// Distinct lines of about 100 bytes, so that none folds; each names its number.
void writeNumbered(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) logLine(fmt::format("line {:08d} {}", i, std::string(70, 'x')));
}

TEST_F(LogFile, PassingTheBoundMovesTheFileAsideAndKeepsOneEarlierFile) {
  ASSERT_TRUE(openLogFile(file_));
  EXPECT_TRUE(platform::ownerOnly(file_).value_or(false));
  const size_t lineBytes = formatLogLine(0, fmt::format("line {:08d} {}", 0, std::string(70, 'x'))).size();
  const size_t perFile = kLogFileBytes / lineBytes;
  writeNumbered(0, perFile + 10);
  ASSERT_TRUE(std::filesystem::exists(earlier_));
  std::string older = fileText(earlier_), current = fileText(file_);
  // Each file stays within the bound and holds whole lines; nothing is lost at the seam.
  EXPECT_LE(older.size(), kLogFileBytes);
  EXPECT_EQ(lineCount(older), perFile);
  EXPECT_EQ(lineCount(current), 10u);
  EXPECT_NE(older.find("line 00000000 "), std::string::npos);
  EXPECT_TRUE(hasStampShape(current)) << current.substr(0, 100);
  EXPECT_NE(current.find(fmt::format("line {:08d} ", perFile)), std::string::npos);

  // A second pass replaces the earlier file: the first lines are gone, no third file appears.
  writeNumbered(perFile + 10, 2 * perFile + 20);
  older = fileText(earlier_);
  EXPECT_EQ(older.find("line 00000000 "), std::string::npos);
  EXPECT_NE(older.find(fmt::format("line {:08d} ", perFile)), std::string::npos);
  EXPECT_LE(fileText(file_).size(), kLogFileBytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);
  EXPECT_TRUE(platform::ownerOnly(file_).value_or(false)) << "the new file is the owner's only";
}

TEST_F(LogFile, AFileAlreadyNearTheBoundIsMovedAsideAtTheLineThatPassesIt) {
  // What an earlier run left: a line short of the bound.
  std::string left(kLogFileBytes - 9, 'o');
  left.back() = '\n';
  ASSERT_FALSE(platform::writeFileSynced(file_, left));
  ASSERT_TRUE(openLogFile(file_));
  logLine("first line of this run");
  EXPECT_EQ(fileText(file_).substr(20), "first line of this run\n");
  EXPECT_EQ(fileText(earlier_).size(), kLogFileBytes - 9);
}

TEST_F(LogFile, RepeatsAreWrittenOnceAndTheirCountAtTheFlush) {
  ASSERT_TRUE(openLogFile(file_));
  for (int i = 0; i < 100; ++i) logLine("proxy: no panel node answers");
  logLine("now using node 10.0.0.2");
  EXPECT_EQ(lineCount(fileText(file_)), 2u);
  flushLog();
  const std::string text = fileText(file_);
  ASSERT_EQ(lineCount(text), 3u) << text;
  EXPECT_NE(text.find(" proxy: no panel node answers (99 more times since "), std::string::npos) << text;
}

}  // namespace lumaq
