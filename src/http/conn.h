#pragma once
// A blocking stream socket with deadlines and cancellation. Every operation
// takes a Context: a cancellation of it shuts the socket down (waking any
// wait on it), and its deadline, or the operation's own limit, bounds each
// wait. A Conn that was cancelled once is dead for good. Reading, writing
// and shutting down may be overridden by a stream that is not a socket (the
// fuzzer serves requests from memory).
#include <cstddef>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"

namespace lumaq::http {

// The text of an error when an operation's own limit passed.
inline constexpr std::string_view kIoTimeout = "i/o timeout";

class Conn {
 public:
  Conn() = default;
  // Takes the socket and makes it non-blocking.
  explicit Conn(Fd fd);
  virtual ~Conn() = default;
  Conn(Conn&&) = default;
  Conn& operator=(Conn&&) = default;

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // At least one byte, or 0 at the end of the stream.
  virtual Result<size_t> readSome(std::span<char> out, const Context& ctx, Deadline limit = {});
  virtual Status writeAll(std::string_view data, const Context& ctx, Deadline limit = {});

  // True when the peer has closed its side or sent something unasked; a
  // pooled connection in that state cannot carry another exchange.
  bool unusable() const;

  // Waits until the socket is ready for the platform::Wait events (a connect in progress).
  Status waitReady(short events, const Context& ctx, Deadline limit = {});
  Fd release() { return std::move(fd_); }

  // Ends both directions at once; blocked operations return.
  virtual void shutdown();
  void close() { fd_.reset(); }

 private:
  // Waits until the socket is ready for the events or the wait must end.
  Status wait(short events, const Context& ctx, Deadline limit);
  Fd fd_;
};

// The earlier of two deadlines (an absent one is no limit).
Deadline earlier(Deadline a, Deadline b);

}  // namespace lumaq::http
