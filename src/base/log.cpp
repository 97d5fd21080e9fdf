#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

#include "base/log_fold.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace lumaq {
namespace {

constexpr std::string_view kEarlierSuffix = ".1";

std::mutex logMu;
// Guarded by logMu. fd -1 means standard error; an empty path, no size bound.
int logFd = -1;
std::filesystem::path logPath;
LogFold fold;

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // A write may take only part of the line; the loop goes on with the rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void closeFileLocked() {
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
  logPath.clear();
}

// The file's end is asked for each time, since a later start of the program
// may append to the same file. When the file cannot be moved aside (another
// process holds the earlier one open) it grows on, unbounded for this run.
void rotateIfFullLocked(size_t adding) {
  if (logFd < 0 || logPath.empty()) return;
  auto end = ::lseek(logFd, 0, SEEK_END);
  if (end <= 0 || static_cast<std::uintmax_t>(end) + adding <= kLogFileBytes) return;
  std::filesystem::path path = logPath, earlier = logPath;
  earlier += kEarlierSuffix;
  closeFileLocked();
  bool moved = !platform::replaceFile(path, earlier);
  auto fd = platform::openAppend(path);
  if (!fd) return;  // standard error from here on
  logFd = *fd;
  if (moved) logPath = path;
}

void writeLocked(std::time_t now, std::string_view message) {
  std::string line = formatLogLine(now, message);
  rotateIfFullLocked(line.size());
  writeAll(logFd >= 0 ? logFd : STDERR_FILENO, line);
}

void flushLocked(std::time_t now) {
  for (const std::string& m : fold.flush()) writeLocked(now, m);
}

}  // namespace

std::string formatLogLine(std::time_t when, std::string_view message) {
  const std::tm tm = platform::localTime(when);
  std::string line = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, message);
  // The stamp keeps the line from being empty, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  return line;
}

void logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::lock_guard lock(logMu);
  for (const std::string& m : fold.take(now, message)) writeLocked(now, m);
}

bool openLogFile(const std::filesystem::path& path) {
  auto fd = platform::openAppend(path);
  if (!fd) return false;
  std::lock_guard lock(logMu);
  flushLocked(std::time(nullptr));
  closeFileLocked();
  logFd = *fd;
  logPath = path;
  return true;
}

void setLogFile(int fd) {
  std::lock_guard lock(logMu);
  flushLocked(std::time(nullptr));
  closeFileLocked();
  logFd = fd;
}

void flushLog() {
  std::lock_guard lock(logMu);
  flushLocked(std::time(nullptr));
}

}  // namespace lumaq
