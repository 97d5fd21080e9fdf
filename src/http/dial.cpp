#include "http/dial.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

#include "http/conn.h"

namespace lumaq::http {
namespace {

Result<Fd> connectOne(const addrinfo& ai, const Context& ctx) {
  Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
  if (!fd) return fail(sysError(errno));
  // A request's head and body are written apart; neither waits for an ACK.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return fail(sysError(errno));
  Conn pending(std::move(fd));
  if (auto s = pending.waitReady(POLLOUT, ctx); !s) return fail(s.error());
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(pending.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return fail(sysError(err));
  return pending.release();
}

}  // namespace

Result<Fd> dialTcp(std::string_view host, uint16_t port, const Context& ctx) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return failf("dial tcp {}: {}", host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last("no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, ctx);
    if (fd) return fd;
    last = fd.error();
    if (ctx.done()) break;
  }
  return fail(wrap(fmt::format("dial tcp {}:{}", host, port), last));
}

}  // namespace lumaq::http
