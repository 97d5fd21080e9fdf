/*
 * Stamps messages with the local time and writes them to one shared descriptor. Writing and
 * switching the descriptor take the same mutex, so a line never goes to one that is being closed.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include "platform/clock.h"

namespace lumaq {
namespace {

std::mutex logMu;
int logFd = -1;  // guarded by logMu; -1 means standard error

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
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(logMu);
  writeAll(logFd >= 0 ? logFd : STDERR_FILENO, line);
}

void setLogFile(int fd) {
  std::lock_guard lock(logMu);
  if (logFd >= 0) ::close(logFd);
  logFd = fd;
}

}  // namespace lumaq
