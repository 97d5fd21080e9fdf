#pragma once
// One process-wide log: "YYYY/MM/DD HH:MM:SS message" in local time, each
// line written whole, standard error until a file is set. A message already
// written within the last minute is folded into a count (base/log_fold.h);
// a log file that has grown past kLogFileBytes is moved aside to the same
// name with ".1" appended, replacing the one before, and begun anew.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace lumaq {

// Four MiB keep weeks of ordinary use, and with repeats folded more than a
// day of a panel that cannot be reached; with the earlier file the log takes
// at most twice that on the disk.
inline constexpr std::uintmax_t kLogFileBytes = 4u << 20;

void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> f, Args&&... args) {
  logLine(fmt::format(f, std::forward<Args>(args)...));
}

// Makes the file at `path` the log's destination, opened for appending and
// made owner-only when it is new, with the size bound above. When it cannot
// be opened the destination stays as it was and false comes back.
bool openLogFile(const std::filesystem::path& path);

// Makes the file descriptor the log's destination (the log takes ownership),
// without a size bound. A negative descriptor goes back to standard error.
void setLogFile(int fd);

// Writes the counts of folded repeats that are still held.
void flushLog();

// Formats one log line as it would be written at the given time (for tests).
std::string formatLogLine(std::time_t when, std::string_view message);

}  // namespace lumaq
