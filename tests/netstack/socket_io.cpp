#include "netstack/socket_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>

namespace lumaq::netstack::test {

namespace {
using Clock = std::chrono::steady_clock;

// Waits for the events until the deadline; false when it passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

std::vector<uint8_t> readUntil(int fd, size_t n) {
  auto deadline = Clock::now() + kIoBound;
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < n && waitFor(fd, POLLIN, deadline)) {
    ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - out.size()), MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + r);
  }
  return out;
}
}  // namespace

bool writeAll(int fd, std::span<const uint8_t> data) {
  auto deadline = Clock::now() + kIoBound;
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, deadline)) return false;
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (w < 0) return false;
    data = data.subspan(size_t(w));
  }
  return true;
}

std::vector<uint8_t> readUpTo(int fd, size_t n) { return readUntil(fd, n); }

std::vector<uint8_t> readToEof(int fd) { return readUntil(fd, SIZE_MAX); }

bool waitReadable(int fd) { return waitFor(fd, POLLIN, Clock::now() + kIoBound); }

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = uint8_t(x);
  }
  return out;
}

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace lumaq::netstack::test
