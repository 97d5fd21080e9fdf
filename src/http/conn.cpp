/*
 * Gives a non-blocking socket blocking reads and writes that end on a deadline or a cancellation.
 * Each operation tries the socket first and calls wait only when it would block, then tries again.
 * While it runs, an OnCancel hook shuts the socket down on cancellation, which wakes the wait.
 */
#include "http/conn.h"

#include "platform/socket.h"

namespace lumaq::http {

Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Conn::Conn(Fd fd) : fd_(std::move(fd)) {
  if (fd_) (void)platform::setNonBlocking(fd_.get());
}

Status Conn::wait(short events, const Context& ctx, Deadline limit) {
  for (;;) {
    if (ctx.canceled()) return fail(ctx.err());
    Deadline own = limit;
    Deadline until = earlier(ctx.deadline(), own);
    int timeoutMs = -1;
    if (until) {
      // Rounds up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
      if (left <= 0) {
        // A passed context deadline reports the context's error; the operation's own limit reports
        // kIoTimeout.
        if (ctx.done()) return fail(ctx.err());
        return fail(std::string(kIoTimeout));
      }
      // Capped at 2^30 ms, about 12 days, to fit an int; after a longer wait the loop works out
      // the rest again.
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    auto r = platform::waitSocket(fd_.get(), events, timeoutMs);
    if (!r) return fail(sysError(r.error()));
    if (ctx.canceled()) return fail(ctx.err());
    if (*r) return {};
  }
}

Status Conn::waitReady(short events, const Context& ctx, Deadline limit) {
  OnCancel stop(ctx.token(), [this] { shutdown(); });
  return wait(events, ctx, limit);
}

Result<size_t> Conn::readSome(std::span<char> out, const Context& ctx, Deadline limit) {
  if (!fd_) return fail("use of a closed connection");
  OnCancel stop(ctx.token(), [this] { shutdown(); });
  for (;;) {
    if (ctx.canceled()) return fail(ctx.err());
    auto n = platform::receive(fd_.get(), out.data(), out.size());
    if (n) {
      // The shutdown on cancellation can make receive return 0, which would look like a normal end
      // of stream.
      if (ctx.canceled()) return fail(ctx.err());
      return *n;
    }
    if (!platform::wouldBlock(n.error())) return fail(sysError(n.error()));
    if (auto s = wait(platform::kWaitRead, ctx, limit); !s) return fail(s.error());
  }
}

Status Conn::writeAll(std::string_view data, const Context& ctx, Deadline limit) {
  if (!fd_) return fail("use of a closed connection");
  OnCancel stop(ctx.token(), [this] { shutdown(); });
  while (!data.empty()) {
    if (ctx.canceled()) return fail(ctx.err());
    auto n = platform::send(fd_.get(), data.data(), data.size());
    if (n) {
      // A send may take part of the data; the loop goes on with the rest.
      data.remove_prefix(*n);
      continue;
    }
    if (!platform::wouldBlock(n.error())) return fail(sysError(n.error()));
    if (auto s = wait(platform::kWaitWrite, ctx, limit); !s) return s;
  }
  return {};
}

bool Conn::unusable() const {
  if (!fd_) return true;
  // A zero timeout only polls. A failed poll counts as unusable.
  return platform::waitSocket(fd_.get(), platform::kWaitRead, 0).value_or(true);
}

void Conn::shutdown() {
  // The descriptor stays open and owned by fd_, so its number cannot be reused while another
  // thread is still blocked on it.
  if (fd_) platform::shutdownSocket(fd_.get(), platform::Shut::Both);
}

}  // namespace lumaq::http
