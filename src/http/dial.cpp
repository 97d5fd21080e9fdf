/*
 * Resolves the host and tries its addresses one after another, in the order the resolver lists
 * them, until one connects. An attempt that does not finish at once waits for its socket to become
 * writable, within the caller's context. When all attempts fail, the caller gets the last one's
 * error under the dialled host and port.
 */
#include "http/dial.h"

#include <memory>

#include "http/conn.h"
#include "platform/socket.h"

namespace lumaq::http {
namespace {

Result<Fd> connectOne(const addrinfo& ai, const Context& ctx) {
  auto fd = platform::openSocket(ai.ai_family, ai.ai_socktype, true);
  if (!fd) return fail(sysError(fd.error()));
  // A request's head and body are written apart; neither waits for an ACK.
  platform::sendAtOnce(fd->get());
  if (::connect(fd->get(), ai.ai_addr, static_cast<socklen_t>(ai.ai_addrlen)) == 0) return std::move(*fd);
  if (auto ec = platform::lastSocketError(); !platform::connectPending(ec)) return fail(sysError(ec));
  Conn pending(std::move(*fd));
  if (auto s = pending.waitReady(platform::kWaitWrite, ctx); !s) return fail(s.error());
  // Writable only says that the attempt is over; the socket's own error tells whether it
  // succeeded.
  if (auto ec = platform::socketError(pending.fd())) return fail(sysError(ec));
  return pending.release();
}

}  // namespace

Result<Fd> dialTcp(std::string_view host, uint16_t port, const Context& ctx) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string h(host);
  // The resolver takes an IPv6 literal without its URL brackets: "[::1]" becomes "::1".
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) return failf("dial tcp {}: {}", host, platform::lookupErrorText(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  Error last("no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectOne(*ai, ctx);
    if (fd) return fd;
    last = fd.error();
    // Once the context has ended, the remaining addresses would fail the same way.
    if (ctx.done()) break;
  }
  return fail(wrap(fmt::format("dial tcp {}:{}", host, port), last));
}

}  // namespace lumaq::http
