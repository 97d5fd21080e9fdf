#include "http/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace lumaq::http {

Deadline earlier(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Conn::Conn(Fd fd) : fd_(std::move(fd)) {
  if (fd_) {
    int flags = ::fcntl(fd_.get(), F_GETFL);
    ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
}

Status Conn::wait(short events, const Context& ctx, Deadline limit) {
  for (;;) {
    if (ctx.canceled()) return fail(ctx.err());
    Deadline own = limit;
    Deadline until = earlier(ctx.deadline(), own);
    int timeoutMs = -1;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - SteadyClock::now()).count();
      if (left <= 0) {
        if (ctx.done()) return fail(ctx.err());
        return fail(std::string(kIoTimeout));
      }
      timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p{fd_.get(), events, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError(errno));
    if (ctx.canceled()) return fail(ctx.err());
    if (r > 0) return {};
  }
}

Status Conn::waitReady(short events, const Context& ctx, Deadline limit) {
  std::stop_callback stop(ctx.token(), [this] { shutdown(); });
  return wait(events, ctx, limit);
}

Result<size_t> Conn::readSome(std::span<char> out, const Context& ctx, Deadline limit) {
  if (!fd_) return fail("use of a closed connection");
  std::stop_callback stop(ctx.token(), [this] { shutdown(); });
  for (;;) {
    if (ctx.canceled()) return fail(ctx.err());
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), MSG_DONTWAIT);
    if (n >= 0) {
      if (ctx.canceled()) return fail(ctx.err());
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
    if (auto s = wait(POLLIN, ctx, limit); !s) return fail(s.error());
  }
}

Status Conn::writeAll(std::string_view data, const Context& ctx, Deadline limit) {
  if (!fd_) return fail("use of a closed connection");
  std::stop_callback stop(ctx.token(), [this] { shutdown(); });
  while (!data.empty()) {
    if (ctx.canceled()) return fail(ctx.err());
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(sysError(errno));
    if (auto s = wait(POLLOUT, ctx, limit); !s) return s;
  }
  return {};
}

bool Conn::unusable() const {
  if (!fd_) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

void Conn::shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace lumaq::http
