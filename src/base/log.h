#pragma once
// One process-wide log: "YYYY/MM/DD HH:MM:SS message" in local time, each
// line written whole, standard error until a file is set.
#include <ctime>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumaq {

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Makes the file descriptor the log's destination (the log takes ownership).
// A negative descriptor goes back to standard error.
void setLogFile(int fd);

// Formats one log line as it would be written at the given time (for tests).
std::string formatLogLine(std::time_t when, std::string_view message);

}  // namespace lumaq
