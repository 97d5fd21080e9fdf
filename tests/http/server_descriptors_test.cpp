// Linux only: the descriptor limit is lowered with setrlimit and the clients are raw BSD sockets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/respond.h"
#include "http/running_server.h"
#include "http/server.h"

namespace lumaq::http {
namespace {

void echo(Request& req, ResponseWriter& w) {
  auto body = req.readUpTo(1 << 20);
  if (!body) return writeError(w, 400, "body: " + body.error().text());
  writeError(w, 200, fmt::format("{} {} {}", req.method(), req.target(), body->size()));
}

// Restores the descriptor limit on every way out of the test.
struct LoweredFdLimit {
  LoweredFdLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved);
    int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);  // no descriptor left to open
    ::setrlimit(RLIMIT_NOFILE, &none);
  }
  ~LoweredFdLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }
  rlimit saved{};
};

TEST(Server, OutOfDescriptorsItPausesAndThenServesTheQueue) {
  RunningServer s(echo);
  constexpr int kQueued = 5;
  std::vector<Fd> clients;
  for (int i = 0; i < kQueued; ++i) clients.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(s.port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    LoweredFdLimit lowered;
    // The connections wait in the listener's queue: accepting them fails for want of descriptors.
    for (Fd& c : clients) {
      ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
      std::string req = "GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
      ASSERT_EQ(::send(c.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s.server().connections(), 0);
  }
  for (Fd& c : clients) {
    Conn conn(std::move(c));
    EXPECT_NE(readToEnd(conn).find("GET /queued 0\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumaq::http
