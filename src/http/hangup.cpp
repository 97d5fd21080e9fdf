/*
 * A thread polls the client's socket together with one end of a socket pair, whose other end the
 * watch holds as wake_. A close or error on the client's side cancels the context, while closing
 * wake_ ends the thread without cancelling.
 */
#include "http/hangup.h"

#include <system_error>

#include "base/log.h"
#include "platform/socket.h"

namespace lumaq::http {
namespace {

// True when the peer closed or reset its side; false when it sent more or
// the watch was ended.
bool waitForHangup(int socket, int wake) {
  for (;;) {
    platform::PollItem p[2] = {{socket, platform::kWaitRead, 0}, {wake, platform::kWaitRead, 0}};
    if (!platform::pollSockets(p, -1)) return false;
    // Looked at first, so a stop that coincides with a hangup wins and cancels nothing.
    if (p[1].got != 0) return false;
    if (p[0].got == 0) continue;
    char c;
    // Peeking leaves the byte in place for whoever reads the next request; zero bytes mean an
    // orderly close.
    auto n = platform::peek(socket, &c, 1);
    if (n) return *n == 0;
    if (!platform::wouldBlock(n.error())) return true;
  }
}

}  // namespace

void HangupWatch::start(int socket) {
  if (thread_.joinable()) return;
  auto pair = platform::streamPair();
  if (!pair) {
    logf("http: cannot watch for a client hanging up: {}", sysError(pair.error()).text());
    return;
  }
  wake_ = std::move(pair->first);
  Fd watched = std::move(pair->second);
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
  // After the join nothing polls the socket any more, so its descriptor can be closed and its
  // number reused.
  thread_.join();
}

}  // namespace lumaq::http
