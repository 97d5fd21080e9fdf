#pragma once
// The socket calls of the portable code. Sockets are non-blocking where the
// caller asks; failures are the system's error codes, a would-block among them
// (see wouldBlock). Interrupted calls are retried inside.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "platform/fd.h"
#include "platform/net.h"

namespace lumaq::platform {

template <class T>
using SysResult = std::expected<T, std::error_code>;

// What a wait asks for and what it found; several may be or-ed.
enum Wait : short { kWaitRead = 1, kWaitWrite = 2, kWaitHangup = 4 };

enum class Shut { Read, Write, Both };

// The last socket call's error on this thread.
std::error_code lastSocketError();
bool wouldBlock(std::error_code ec);
// A non-blocking connect that has started and not yet finished.
bool connectPending(std::error_code ec);

SysResult<Fd> openSocket(int family, int type, bool nonBlocking = false);
SysResult<Fd> acceptSocket(int listener);
// A listener may take its port again while old connections on it wait out their close.
void reuseAddress(int fd);
std::error_code setNonBlocking(int fd);
void shutdownSocket(int fd, Shut how);
// TCP_NODELAY: what is written goes out at once instead of waiting for the ACK of what went before.
void sendAtOnce(int fd);
// The pending error of a socket (the outcome of a non-blocking connect).
std::error_code socketError(int fd);
// The text of a getaddrinfo failure.
std::string lookupErrorText(int code);

// One read or write without waiting; a stream's end reads as 0.
SysResult<size_t> receive(int fd, void* out, size_t size);
SysResult<size_t> send(int fd, const void* data, size_t size);
// Bytes waiting to be read, and a look at the first of them that leaves them there (without waiting).
SysResult<size_t> queuedBytes(int fd);
SysResult<size_t> peek(int fd, void* out, size_t size);

// A relay's reading of one end of a stream pair, such that closing that end later with closeResetting makes
// the other end read everything it sent and then a reset (never a clean end). `held` belongs to the caller,
// false at first; `peerShut` says the socket reported the other end's shutdown. Returns what is new, in
// `scratch` (one byte longer than `room`); empty for the end of the stream. Without waiting.
SysResult<std::span<const uint8_t>> receiveForRelay(int fd, std::span<uint8_t> scratch, size_t room, bool& held,
                                                    bool peerShut);
// Whether the other end reads the whole of what was sent before the reset. Not where the pair is loopback
// TCP (Windows): there a reset may overtake bytes not yet read.
extern const bool kRelayResetFollowsData;
// Closes the relay's end: with a reset for the other end, or cleanly.
void closeResetting(Fd& fd, bool held);
void closeCleanly(Fd& fd, bool& held);
// Writes the pieces in order, as far as they fit (a stream peer that is gone is an error, not a signal).
SysResult<size_t> sendPieces(int fd, std::span<const std::span<const uint8_t>> pieces);

struct PollItem {
  int fd;
  short want;  // Wait flags
  short got;   // filled in; kWaitHangup also stands for errors
};
// Waits until one of the sockets is ready or timeoutMs passes (negative: no limit); the number ready.
SysResult<int> pollSockets(std::span<PollItem> items, int timeoutMs);
// One socket: true when ready, false when the time passed or, on some systems, sooner: a wait there does not
// notice a shutdown of the socket by another thread, so it returns now and then for its caller to look at
// its cancellation and wait again.
SysResult<bool> waitSocket(int fd, short want, int timeoutMs);

// Both ends of a connected local stream socket, blocking, each with the buffer sizes asked for (0: the
// system's). Reads and writes on two threads at once, half-close and end-of-stream behave as on TCP.
SysResult<std::pair<Fd, Fd>> streamPair(int bufferBytes = 0);

}  // namespace lumaq::platform
