/*
 * Gives the tests blocking reads and writes on sockets that may report would-block. Each call
 * fixes one deadline at its start, and waitFor measures every wait against it, so a peer that
 * trickles data cannot extend the bound.
 */
#include "netstack/socket_io.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "platform/socket.h"

namespace lumaq::netstack::test {

namespace {
using Clock = std::chrono::steady_clock;

// Waits for the events until the deadline; false when it passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // The remainder is cut to whole milliseconds, so less than one counts as passed.
    if (left <= 0) return false;
    auto ready = platform::waitSocket(fd, events, int(left));
    if (!ready) return false;
    if (*ready) return true;
  }
}

std::vector<uint8_t> readUntil(int fd, size_t n) {
  auto deadline = Clock::now() + kIoBound;
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(64 * 1024);
  while (out.size() < n && waitFor(fd, platform::kWaitRead, deadline)) {
    // Capped at what is still wanted, so bytes beyond n stay in the socket for the next read.
    auto r = platform::receive(fd, buf.data(), std::min(buf.size(), n - out.size()));
    // Readiness was reported but nothing could be read; wait again under the same deadline.
    if (!r && platform::wouldBlock(r.error())) continue;
    if (!r || *r == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  return out;
}
}  // namespace

bool writeAll(int fd, std::span<const uint8_t> data) {
  auto deadline = Clock::now() + kIoBound;
  while (!data.empty()) {
    if (!waitFor(fd, platform::kWaitWrite, deadline)) return false;
    auto w = platform::send(fd, data.data(), data.size());
    if (!w && platform::wouldBlock(w.error())) continue;
    if (!w) return false;
    data = data.subspan(*w);
  }
  return true;
}

std::vector<uint8_t> readUpTo(int fd, size_t n) { return readUntil(fd, n); }

std::vector<uint8_t> readToEof(int fd) { return readUntil(fd, SIZE_MAX); }

bool waitReadable(int fd) { return waitFor(fd, platform::kWaitRead, Clock::now() + kIoBound); }

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  // The + 1 gives seed 0 the state 1; the xorshift steps below would turn a state of 0 into
  // nothing but zeros.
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
