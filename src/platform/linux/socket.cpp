/*
 * Wraps the socket calls so that failures come back as error codes and interrupted transfers are
 * repeated. receive, peek, send and sendPieces do not block even on a blocking socket, since they
 * pass MSG_DONTWAIT; callers test the error with wouldBlock and wait with pollSockets or
 * waitSocket. For relaying, receiveForRelay leaves one byte in the queue and notes it in the
 * caller's `held` flag. closeCleanly takes that flag back, so the same flag must follow the socket
 * from first read to close.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace lumaq::platform {

void closeFd(int fd) noexcept { ::close(fd); }

std::error_code lastSocketError() { return {errno, std::generic_category()}; }

bool wouldBlock(std::error_code ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block;
}

bool connectPending(std::error_code ec) { return ec == std::errc::operation_in_progress; }

SysResult<Fd> openSocket(int family, int type, bool nonBlocking) {
  Fd fd(::socket(family, type | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0));
  if (!fd) return std::unexpected(lastSocketError());
  return fd;
}

SysResult<Fd> acceptSocket(int listener) {
  for (;;) {
    // The accepted socket does not inherit the listener's non-blocking mode on Linux;
    // setNonBlocking has to be called where that is wanted.
    Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) return fd;
    if (errno != EINTR) return std::unexpected(lastSocketError());
  }
}

void reuseAddress(int fd) {
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

std::error_code setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // The flags are read first because F_SETFL replaces them all.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return lastSocketError();
  return {};
}

void shutdownSocket(int fd, Shut how) {
  ::shutdown(fd, how == Shut::Read ? SHUT_RD : how == Shut::Write ? SHUT_WR : SHUT_RDWR);
}

// Tells how a pending connect ended: an error code of zero means no error. Reading SO_ERROR also
// clears it, so a second call does not repeat the failure.
std::error_code socketError(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return lastSocketError();
  return {err, std::generic_category()};
}

std::string lookupErrorText(int code) { return ::gai_strerror(code); }

SysResult<size_t> receive(int fd, void* out, size_t size) {
  for (;;) {
    // Zero bytes for a nonzero size means the other end of a stream has finished sending.
    const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(lastSocketError());
  }
}

void sendAtOnce(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SysResult<size_t> queuedBytes(int fd) {
  int queued = 0;
  if (::ioctl(fd, FIONREAD, &queued) != 0) return std::unexpected(lastSocketError());
  return static_cast<size_t>(queued);
}

SysResult<size_t> peek(int fd, void* out, size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, out, size, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(lastSocketError());
  }
}

// Closing a local stream socket with unread bytes in it resets the other end after it has read what was
// sent; so the last byte the other end sent stays unread, peeked at and passed on with the rest, and the
// byte kept from the read before is consumed first. The queue never runs empty, so the other end's EOF is
// known from the socket's events instead of from a read.
SysResult<std::span<const uint8_t>> receiveForRelay(int fd, std::span<uint8_t> scratch, size_t room, bool& held,
                                                    bool peerShut) {
  // `room` must be at least 1 and `scratch` longer than the kept byte, or there is no fresh byte
  // to peek at; an empty result is reserved for the end of the stream.
  const size_t kept = held ? 1 : 0;
  auto queued = queuedBytes(fd);
  if (!queued) return std::unexpected(queued.error());
  // Only the byte already passed on is left, so nothing is new: the end if the peer has shut down,
  // otherwise try later.
  if (*queued <= kept) {
    if (peerShut) return std::span<const uint8_t>();
    return std::unexpected(std::make_error_code(std::errc::operation_would_block));
  }
  const size_t fresh = std::min({room, *queued - kept, scratch.size() - kept});
  // First read with 100 bytes queued: kept 0, fresh 100, so 99 are consumed and the last is peeked
  // at. If 50 more arrive, 51 are queued: kept 1, fresh 50, so the old byte and 49 new ones are
  // consumed and the 50th is peeked at.
  const size_t consume = kept + fresh - 1;
  if (consume > 0) {
    auto r = receive(fd, scratch.data(), consume);
    if (!r) return std::unexpected(r.error());
    if (*r != consume) return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  // The peeked byte lands right behind the consumed ones, so the result is one contiguous span.
  auto p = peek(fd, scratch.data() + consume, 1);
  if (!p) return std::unexpected(p.error());
  if (*p != 1) return std::unexpected(std::make_error_code(std::errc::io_error));
  held = true;
  // Skips the kept byte at the front, which the call before already returned. The span points into
  // `scratch` and lasts until that is reused.
  return scratch.subspan(kept, fresh);
}

const bool kRelayResetFollowsData = true;

// Leaves a held byte unread, and it is this unread byte that makes the close reset the other end.
void closeResetting(Fd& fd, bool) { fd.reset(); }

void closeCleanly(Fd& fd, bool& held) {
  // Consuming the held byte empties the queue if nothing else came in, so the other end sees an
  // ordinary end of stream.
  if (held) {
    uint8_t byte;
    (void)receive(fd.get(), &byte, 1);
    held = false;
  }
  fd.reset();
}

SysResult<size_t> send(int fd, const void* data, size_t size) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the process. The count returned may be less than `size`.
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(lastSocketError());
  }
}

SysResult<size_t> sendPieces(int fd, std::span<const std::span<const uint8_t>> pieces) {
  constexpr size_t kMaxPieces = 64;
  std::array<iovec, kMaxPieces> iov;
  // Pieces past the 64th wait for another call; the returned byte count tells the caller where to
  // go on, possibly in the middle of a piece.
  const size_t n = std::min(pieces.size(), kMaxPieces);
  for (size_t i = 0; i < n; ++i) iov[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = n;
  for (;;) {
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno != EINTR) return std::unexpected(lastSocketError());
  }
}

SysResult<int> pollSockets(std::span<PollItem> items, int timeoutMs) {
  constexpr size_t kMaxItems = 16;
  std::array<pollfd, kMaxItems> fds{};
  // At most 16 items are polled; `got` of later ones is not written.
  const size_t count = std::min(items.size(), kMaxItems);
  for (size_t i = 0; i < count; ++i) {
    short events = 0;
    if (items[i].want & kWaitRead) events |= POLLIN;
    if (items[i].want & kWaitWrite) events |= POLLOUT;
    fds[i] = pollfd{items[i].fd, events, 0};
  }
  int ready = ::poll(fds.data(), count, timeoutMs);
  // A signal looks like a timeout with nothing ready, so a caller with a deadline has to check the
  // time itself.
  if (ready < 0 && errno == EINTR) ready = 0;
  if (ready < 0) return std::unexpected(lastSocketError());
  for (size_t i = 0; i < count; ++i) {
    short got = 0;
    if (fds[i].revents & POLLIN) got |= kWaitRead;
    if (fds[i].revents & POLLOUT) got |= kWaitWrite;
    // poll reports these even when `want` is zero.
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) got |= kWaitHangup;
    items[i].got = got;
  }
  return ready;
}

SysResult<bool> waitSocket(int fd, short want, int timeoutMs) {
  PollItem item{fd, want, 0};
  auto ready = pollSockets(std::span(&item, 1), timeoutMs);
  if (!ready) return std::unexpected(ready.error());
  // A hangup or an error also counts as ready; the next call on the socket then shows which it
  // was.
  return *ready > 0;
}

SysResult<std::pair<Fd, Fd>> streamPair(int bufferBytes) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return std::unexpected(lastSocketError());
  // Both ends get an owner before anything else, so each return path closes them. They are
  // blocking; a buffer size of zero or less keeps the system's default.
  std::pair<Fd, Fd> pair{Fd(sv[0]), Fd(sv[1])};
  if (bufferBytes > 0) {
    for (int fd : sv) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    }
  }
  return pair;
}

}  // namespace lumaq::platform
