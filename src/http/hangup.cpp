#include "http/hangup.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "base/log.h"

namespace lumaq::http {
namespace {

// True when the peer closed or reset its side; false when it sent more or
// the watch was ended.
bool waitForHangup(int socket, int wake) {
  for (;;) {
    pollfd p[2] = {{socket, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) return false;
    if (p[0].revents & POLLNVAL) return false;
    if (p[0].revents & (POLLERR | POLLHUP)) return true;
    char c;
    ssize_t n = ::recv(socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) return false;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

}  // namespace

void HangupWatch::start(int socket) {
  if (thread_.joinable()) return;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    logf("http: cannot watch for a client hanging up: {}", sysError(errno).text());
    return;
  }
  wake_ = Fd(pair[0]);
  Fd watched(pair[1]);
  try {
    thread_ = std::thread([this, socket, wake = std::move(watched)] {
      try {
        if (waitForHangup(socket, wake.get())) gone_.cancel();
      } catch (const std::exception& e) {
        logf("http: watching for a client hanging up: {}", e.what());
      } catch (...) {
        logf("http: watching for a client hanging up: an unknown error");
      }
    });
  } catch (const std::system_error& e) {
    wake_.reset();
    logf("http: cannot watch for a client hanging up: {}", e.what());
  }
}

void HangupWatch::stop() {
  if (!thread_.joinable()) return;
  wake_.reset();  // the other end sees the close
  thread_.join();
}

}  // namespace lumaq::http
