#include "platform/socket.h"

#include <mswsock.h>

#include <algorithm>
#include <array>
#include <climits>

#include "platform/error_text.h"
#include "platform/wsa_error.h"

namespace lumaq::platform {

namespace {

// Winsock wants one start-up per process before any socket call.
struct Winsock {
  Winsock() {
    WSADATA data;
    (void)WSAStartup(MAKEWORD(2, 2), &data);
  }
};
// Its constructor runs during static initialization, whose order between source files is not
// fixed, so socket calls belong after main has begun.
const Winsock winsock;

// The step through unsigned stops sign extension: an int holding the bits 0x80000004 is negative,
// and cast directly to a 64-bit SOCKET it would become 0xFFFFFFFF80000004.
SOCKET native(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }

// Narrowing relies on Windows handles having only 32 significant bits. INVALID_SOCKET becomes -1,
// which the `!fd` tests after opening and accepting look for.
int fromNative(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

void setBuffers(SOCKET s, int bytes) {
  if (bytes <= 0) return;
  ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
  ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof bytes);
}

// Small writes go at once, as on a local socket.
void noDelay(SOCKET s) {
  const BOOL one = TRUE;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Compares field by field because sockaddr_in also has padding, whose bytes say nothing about the
// address.
bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

std::error_code wsaError(int code) {
  switch (code) {
    case WSAEWOULDBLOCK:
      return std::make_error_code(std::errc::operation_would_block);
    case WSAEINPROGRESS:
      return std::make_error_code(std::errc::operation_in_progress);
    case WSAEADDRINUSE:
      return std::make_error_code(std::errc::address_in_use);
    case WSAEADDRNOTAVAIL:
      return std::make_error_code(std::errc::address_not_available);
    case WSAEAFNOSUPPORT:
      return std::make_error_code(std::errc::address_family_not_supported);
    case WSAECONNREFUSED:
      return std::make_error_code(std::errc::connection_refused);
    case WSAECONNRESET:
      return std::make_error_code(std::errc::connection_reset);
    case WSAECONNABORTED:
      return std::make_error_code(std::errc::connection_aborted);
    case WSAENOTCONN:
      return std::make_error_code(std::errc::not_connected);
    // Sending after the sending side was shut down gives the code that portable callers know from
    // EPIPE.
    case WSAESHUTDOWN:
      return std::make_error_code(std::errc::broken_pipe);
    case WSAETIMEDOUT:
      return std::make_error_code(std::errc::timed_out);
    case WSAEMSGSIZE:
      return std::make_error_code(std::errc::message_size);
    case WSAENETUNREACH:
      return std::make_error_code(std::errc::network_unreachable);
    case WSAEHOSTUNREACH:
      return std::make_error_code(std::errc::host_unreachable);
    case WSAEINVAL:
      return std::make_error_code(std::errc::invalid_argument);
    case WSAEMFILE:
      return std::make_error_code(std::errc::too_many_files_open);
    case WSAENOBUFS:
      return std::make_error_code(std::errc::no_buffer_space);
    // A code without a case keeps its Winsock number, so its message text is still the system's.
    default:
      return {code, std::system_category()};
  }
}

// The int is a socket handle, not a C runtime descriptor, so it needs closesocket rather than the
// runtime's close.
void closeFd(int fd) noexcept { ::closesocket(native(fd)); }

// The next Winsock call on the thread may overwrite the value, so it is read first. In the error
// returns below, the result is built before a local Fd is destroyed and closes its socket.
std::error_code lastSocketError() { return wsaError(::WSAGetLastError()); }

bool wouldBlock(std::error_code ec) { return ec == std::errc::operation_would_block; }

// A non-blocking connect reports that it goes on with WSAEWOULDBLOCK.
bool connectPending(std::error_code ec) {
  return ec == std::errc::operation_would_block || ec == std::errc::operation_in_progress;
}

SysResult<Fd> openSocket(int family, int type, bool nonBlocking) {
  // Not inherited by child processes (the counterpart of close-on-exec).
  Fd fd(fromNative(::WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT)));
  if (!fd) return std::unexpected(lastSocketError());
  if (nonBlocking)
    if (auto ec = setNonBlocking(fd.get())) return std::unexpected(ec);
  return fd;
}

// Winsock gives the new socket the listener's properties, its non-blocking mode and WSAEventSelect
// association included.
SysResult<Fd> acceptSocket(int listener) {
  Fd fd(fromNative(::accept(native(listener), nullptr, nullptr)));
  if (!fd) return std::unexpected(lastSocketError());
  return fd;
}

// Windows lets a listener rebind a port in TIME_WAIT without asking; its SO_REUSEADDR would instead let
// another socket take a port in use, so it is not set.
void reuseAddress(int) {}

std::error_code setNonBlocking(int fd) {
  u_long on = 1;
  if (::ioctlsocket(native(fd), FIONBIO, &on) != 0) return lastSocketError();
  return {};
}

void shutdownSocket(int fd, Shut how) {
  ::shutdown(native(fd), how == Shut::Read ? SD_RECEIVE : how == Shut::Write ? SD_SEND : SD_BOTH);
}

// Returns either the failure to ask or the pending error itself. Reading SO_ERROR clears it, so
// the outcome of a connect must be kept from the first call.
std::error_code socketError(int fd) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(native(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return lastSocketError();
  return err == 0 ? std::error_code{} : wsaError(err);
}

// getaddrinfo fails with Winsock's codes; the system words them in the user's language.
std::string lookupErrorText(int code) { return errorText(std::error_code(code, std::system_category())); }

// The sockets that take these calls are non-blocking, so plain calls do not wait.
SysResult<size_t> receive(int fd, void* out, size_t size) {
  // recv takes an int length, so a larger request is cut to INT_MAX and simply reads less.
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const int n = ::recv(native(fd), static_cast<char*>(out), len, 0);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(lastSocketError());
}

void sendAtOnce(int fd) {
  BOOL one = TRUE;
  (void)::setsockopt(native(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

SysResult<size_t> queuedBytes(int fd) {
  // Zero also describes a stream that has ended; only a read or a peek tells that from one with
  // nothing queued yet.
  u_long queued = 0;
  if (::ioctlsocket(native(fd), FIONREAD, &queued) != 0) return std::unexpected(lastSocketError());
  return static_cast<size_t>(queued);
}

SysResult<size_t> peek(int fd, void* out, size_t size) {
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const int n = ::recv(native(fd), static_cast<char*>(out), len, MSG_PEEK);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(lastSocketError());
}

// The pair is loopback TCP here, where an abortive close (linger on, no time) is what resets the other end;
// a plain read serves, and the other end's EOF is read as such.
SysResult<std::span<const uint8_t>> receiveForRelay(int fd, std::span<uint8_t> scratch, size_t room, bool&, bool) {
  // With room 4096 and a scratch of 4097 bytes, at most 4096 are read; the extra byte has no use
  // here. The result points into scratch and lasts until that is reused.
  auto r = receive(fd, scratch.data(), std::min(room, scratch.size()));
  if (!r) return std::unexpected(r.error());
  return scratch.first(*r);
}

const bool kRelayResetFollowsData = false;

void closeResetting(Fd& fd, bool) {
  if (!fd) return;
  // On with zero seconds: closing then discards unsent bytes and sends a reset, so the option must
  // be set before fd.reset() closes the socket.
  linger abortive{1, 0};
  (void)::setsockopt(native(fd.get()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
                     sizeof abortive);
  fd.reset();
}

void closeCleanly(Fd& fd, bool&) { fd.reset(); }

// May take fewer bytes than offered; the caller sends the rest from the returned count on.
SysResult<size_t> send(int fd, const void* data, size_t size) {
  const int len = static_cast<int>(std::min<size_t>(size, INT_MAX));
  const int n = ::send(native(fd), static_cast<const char*>(data), len, 0);
  if (n >= 0) return static_cast<size_t>(n);
  return std::unexpected(lastSocketError());
}

SysResult<size_t> sendPieces(int fd, std::span<const std::span<const uint8_t>> pieces) {
  // Of 100 pieces, only the first 64 are offered in one call. The result counts bytes, not pieces,
  // so a caller resumes from it in either case.
  constexpr size_t kMaxPieces = 64;
  std::array<WSABUF, kMaxPieces> bufs;
  const size_t n = std::min(pieces.size(), kMaxPieces);
  for (size_t i = 0; i < n; ++i)
    bufs[i] = {static_cast<ULONG>(pieces[i].size()), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(pieces[i].data()))};
  DWORD sent = 0;
  // Without an OVERLAPPED structure the call completes like a plain send, so `sent` is valid on
  // return. WSABUF has no const pointer, hence the cast above; the bytes are only read.
  if (::WSASend(native(fd), bufs.data(), static_cast<DWORD>(n), &sent, 0, nullptr, nullptr) != 0)
    return std::unexpected(lastSocketError());
  return static_cast<size_t>(sent);
}

SysResult<int> pollSockets(std::span<PollItem> items, int timeoutMs) {
  // Items past the sixteenth are neither polled nor written to, so callers must keep their lists
  // within this size.
  constexpr size_t kMaxItems = 16;
  std::array<WSAPOLLFD, kMaxItems> fds{};
  const size_t count = std::min(items.size(), kMaxItems);
  for (size_t i = 0; i < count; ++i) {
    // kWaitHangup needs no request bit: WSAPoll reports errors and hang-ups whatever was asked.
    short events = 0;
    if (items[i].want & kWaitRead) events |= POLLRDNORM;
    if (items[i].want & kWaitWrite) events |= POLLWRNORM;
    fds[i] = WSAPOLLFD{native(items[i].fd), events, 0};
  }
  const int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(count), timeoutMs < 0 ? -1 : timeoutMs);
  if (ready < 0) return std::unexpected(lastSocketError());
  for (size_t i = 0; i < count; ++i) {
    // Starts from zero so that `got` never keeps an earlier result, even after a timeout.
    // POLLRDNORM with POLLHUP gives 1 | 4 = 5.
    short got = 0;
    if (fds[i].revents & POLLRDNORM) got |= kWaitRead;
    if (fds[i].revents & POLLWRNORM) got |= kWaitWrite;
    if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL)) got |= kWaitHangup;
    items[i].got = got;
  }
  return ready;
}

// WSAPoll does not return when another thread shuts the socket down, which is how waits are cancelled.
SysResult<bool> waitSocket(int fd, short want, int timeoutMs) {
  // A limit of 200 waits 50 ms and then returns false, 20 waits 20, and -1 waits 50. The caller
  // therefore keeps its own deadline and calls again. True may also mean a hang-up or error, which
  // the next socket call reveals.
  constexpr int kCancelCheckMs = 50;
  PollItem item{fd, want, 0};
  auto ready = pollSockets(std::span(&item, 1), timeoutMs < 0 ? kCancelCheckMs : std::min(timeoutMs, kCancelCheckMs));
  if (!ready) return std::unexpected(ready.error());
  return *ready > 0;
}

// Windows has no socketpair: a TCP connection over loopback, accepted from a listener that lives only for
// this call. The accepted peer must be our own connecting socket, not another local process that raced us.
SysResult<std::pair<Fd, Fd>> streamPair(int bufferBytes) {
  auto listener = openSocket(AF_INET, SOCK_STREAM);
  if (!listener) return std::unexpected(listener.error());
  sockaddr_in addr{};
  // The port stays 0, so bind picks a free one and getsockname below writes it into addr for the
  // dialer to connect to.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  const SOCKET l = native(listener->get());
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(lastSocketError());
  auto dialer = openSocket(AF_INET, SOCK_STREAM);
  if (!dialer) return std::unexpected(dialer.error());
  const SOCKET d = native(dialer->get());
  // Set before connecting, since the TCP handshake settles the window scale from the receive
  // buffer.
  setBuffers(d, bufferBytes);
  // One thread can do both ends: the connection completes in the listener's queue before accept is
  // called.
  if (::connect(d, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(lastSocketError());
  sockaddr_in dialerAddr{};
  int dialerLen = sizeof dialerAddr;
  // The dialer's own port is known only once it has connected; it is what identifies it among the
  // accepted peers.
  if (::getsockname(d, reinterpret_cast<sockaddr*>(&dialerAddr), &dialerLen) != 0)
    return std::unexpected(lastSocketError());
  // With one stranger queued first, round 0 closes it and round 1 finds the dialer. Eight
  // strangers in a row end in connection_refused.
  constexpr int kStrangers = 8;
  for (int i = 0; i < kStrangers; ++i) {
    sockaddr_in peer{};
    int peerLen = sizeof peer;
    Fd accepted(fromNative(::accept(l, reinterpret_cast<sockaddr*>(&peer), &peerLen)));
    if (!accepted) return std::unexpected(lastSocketError());
    if (!sameAddress(peer, dialerAddr)) continue;  // a stranger: dropped, ours is still queued
    setBuffers(native(accepted.get()), bufferBytes);
    noDelay(d);
    noDelay(native(accepted.get()));
    // The accepted end comes first, the dialing end second. The listener closes on return, which
    // leaves the established connection untouched.
    return std::pair<Fd, Fd>{std::move(accepted), std::move(*dialer)};
  }
  return std::unexpected(std::make_error_code(std::errc::connection_refused));
}

}  // namespace lumaq::platform
