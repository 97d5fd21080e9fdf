#pragma once
// Folding of repeated log lines: a message already written within the last
// minute is counted instead of written again. Once its minute is over, the
// count goes out as one line, "<message> (<n> more times since HH:MM:SS)",
// either in place of the message's next line, which then opens a new minute,
// or, when the message has not come again, at the next line of any other
// message or at a flush.
#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace lumaq {

class LogFold {
 public:
  static constexpr std::time_t kWindowSeconds = 60;
  // Beyond this many different messages in one minute the others are written as they come.
  static constexpr size_t kMaxTracked = 64;

  // The messages to write for `message` logged at `now`, in order; none when it is a repeat.
  std::vector<std::string> take(std::time_t now, std::string_view message);
  // The counts still held, as messages to write now; nothing is held afterwards.
  std::vector<std::string> flush();

 private:
  struct Seen {
    std::string message;  // without its closing line break
    std::time_t since;    // when it was last written
    size_t repeats;       // how often it came since then
  };
  std::vector<Seen> seen_;
};

}  // namespace lumaq
