#pragma once
// A longer path between a road and its node: a relay on the host's loopback that holds each datagram for
// half the added round trip in each direction, as a far node's route would. Runs in a process of its own
// (see tunnel_bench), so that neither road is charged for it; its queue is bounded like a router's. It is a
// delay line with no bandwidth of its own: datagrams arrive spaced as they left.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace lumaq::bench {

class DelayPath {
 public:
  // One relay for a road: the road sends to frontPort(), the relay passes on to the node's port.
  static Result<DelayPath> open(uint16_t nodePort, std::chrono::microseconds oneWay) {
    DelayPath p;
    p.oneWay_ = oneWay;
    p.front_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    p.back_ = Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!p.front_ || !p.back_) return fail(sysError(errno));
    sockaddr_in any = loopback(0);
    if (::bind(p.front_.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail(sysError(errno));
    sockaddr_in node = loopback(nodePort);
    if (::connect(p.back_.get(), reinterpret_cast<sockaddr*>(&node), sizeof node) != 0) return fail(sysError(errno));
    for (int fd : {p.front_.get(), p.back_.get()}) {
      const int bytes = 8 << 20;
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
    }
    socklen_t len = sizeof any;
    if (::getsockname(p.front_.get(), reinterpret_cast<sockaddr*>(&any), &len) != 0) return fail(sysError(errno));
    p.frontPort_ = ntohs(any.sin_port);
    return p;
  }

  uint16_t frontPort() const { return frontPort_; }
  std::vector<int> fds() const { return {front_.get(), back_.get()}; }

  // Relays until `stop` is readable or closed.
  static void run(std::vector<DelayPath>& paths, int stop) {
    std::vector<pollfd> polls;
    for (;;) {
      polls.clear();
      polls.push_back({stop, POLLIN, 0});
      for (auto& p : paths) {
        polls.push_back({p.front_.get(), POLLIN, 0});
        polls.push_back({p.back_.get(), POLLIN, 0});
      }
      int waitMs = 1000;
      for (auto& p : paths) waitMs = std::min(waitMs, p.msToNextDue());
      if (::poll(polls.data(), polls.size(), waitMs) < 0 && errno != EINTR) return;
      if (polls[0].revents != 0) return;
      for (auto& p : paths) p.pump();
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kQueueLimit = 20000;  // datagrams each way, some 30 MB
  static constexpr size_t kDatagram = 2048;

  struct Held {
    Clock::time_point due;
    std::vector<uint8_t> bytes;
  };

  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  int msToNextDue() const {
    auto next = Clock::time_point::max();
    if (!toNode_.empty()) next = std::min(next, toNode_.front().due);
    if (!toRoad_.empty()) next = std::min(next, toRoad_.front().due);
    if (next == Clock::time_point::max()) return 1000;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 0));
  }

  void take(int fd, std::deque<Held>& queue, bool fromRoad) {
    std::array<uint8_t, kDatagram> buf;
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) return;
      if (fromRoad) road_ = from, haveRoad_ = true;
      if (queue.size() >= kQueueLimit) continue;
      queue.push_back({Clock::now() + oneWay_, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
    }
  }

  void pump() {
    take(front_.get(), toNode_, true);
    take(back_.get(), toRoad_, false);
    const auto now = Clock::now();
    while (!toNode_.empty() && toNode_.front().due <= now) {
      (void)::send(back_.get(), toNode_.front().bytes.data(), toNode_.front().bytes.size(), MSG_DONTWAIT);
      toNode_.pop_front();
    }
    while (!toRoad_.empty() && toRoad_.front().due <= now) {
      if (haveRoad_)
        (void)::sendto(front_.get(), toRoad_.front().bytes.data(), toRoad_.front().bytes.size(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr*>(&road_), sizeof road_);
      toRoad_.pop_front();
    }
  }

  Fd front_, back_;
  uint16_t frontPort_ = 0;
  std::chrono::microseconds oneWay_{};
  sockaddr_in road_{};
  bool haveRoad_ = false;
  std::deque<Held> toNode_, toRoad_;
};

}  // namespace lumaq::bench
