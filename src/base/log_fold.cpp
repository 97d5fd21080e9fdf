#include "base/log_fold.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/clock.h"

namespace lumaq {
namespace {

std::string_view withoutLineBreak(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  return message;
}

std::string counted(std::string_view message, size_t times, std::time_t since) {
  const std::tm tm = platform::localTime(since);
  return fmt::format("{} ({} more {} since {:02d}:{:02d}:{:02d})", message, times, times == 1 ? "time" : "times",
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A clock set back ends the minute too, so that nothing stays held for long.
bool over(std::time_t since, std::time_t now) { return now < since || now - since >= LogFold::kWindowSeconds; }

}  // namespace

std::vector<std::string> LogFold::take(std::time_t now, std::string_view message) {
  message = withoutLineBreak(message);
  std::vector<std::string> out;
  std::erase_if(seen_, [&](const Seen& s) {
    if (s.message == message || !over(s.since, now)) return false;
    if (s.repeats > 0) out.push_back(counted(s.message, s.repeats, s.since));
    return true;
  });
  auto it = std::ranges::find(seen_, message, &Seen::message);
  if (it == seen_.end()) {
    out.emplace_back(message);
    if (seen_.size() < kMaxTracked) seen_.push_back({std::string(message), now, 0});
    return out;
  }
  if (!over(it->since, now)) {
    ++it->repeats;
    return out;
  }
  out.push_back(it->repeats > 0 ? counted(message, it->repeats + 1, it->since) : std::string(message));
  it->since = now;
  it->repeats = 0;
  return out;
}

std::vector<std::string> LogFold::flush() {
  std::vector<std::string> out;
  for (const Seen& s : seen_)
    if (s.repeats > 0) out.push_back(counted(s.message, s.repeats, s.since));
  seen_.clear();
  return out;
}

}  // namespace lumaq
