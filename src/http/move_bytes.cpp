#include "http/move_bytes.h"

#include <algorithm>
#include <array>
#include <expected>

#include "platform/socket.h"
#include "platform/spool.h"

namespace lumaq::http {
namespace {

// Where a wait does not notice a shutdown by another thread (see waitSocket),
// it looks at the cancellation this often.
constexpr int kLongestWaitMs = 1000;

Status waitFor(Conn& from, short fromWants, Conn& to, short toWants, const Context& ctx, Deadline stallsAt) {
  int timeoutMs = kLongestWaitMs;
  const auto now = SteadyClock::now();
  if (auto d = ctx.deadline()) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now).count();
    if (left <= 0) return fail(ctx.err());
    timeoutMs = static_cast<int>(std::min<long long>(left, timeoutMs));
  }
  if (stallsAt) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*stallsAt - now).count();
    if (left <= 0) return fail(std::string(kIoTimeout));
    timeoutMs = static_cast<int>(std::min<long long>(left, timeoutMs));
  }
  std::array<platform::PollItem, 2> items{};
  size_t count = 0;
  if (fromWants != 0) items[count++] = {from.fd(), fromWants, 0};
  if (toWants != 0) items[count++] = {to.fd(), toWants, 0};
  if (auto r = platform::pollSockets(std::span(items.data(), count), timeoutMs); !r) return fail(sysError(r.error()));
  return {};
}

// A short body goes through a buffer of ours: a spool costs a pipe and a signal mask each time, some ten
// system calls, which for a page's small resources and calls is more than the moving.
constexpr uint64_t kCopiedUpTo = 64 * 1024;

// The spool's interface over a buffer on the mover's stack.
class Copier {
 public:
  std::expected<size_t, std::error_code> fill(int from, size_t most) {
    auto n = platform::receive(from, buf_.data() + held_, std::min(most, room()));
    if (n) held_ += *n;
    return n;
  }
  std::expected<size_t, std::error_code> drain(int to) {
    if (held() == 0) return size_t{0};
    auto n = platform::send(to, buf_.data() + sent_, held_ - sent_);
    if (!n) return n;
    sent_ += *n;
    if (sent_ == held_) sent_ = held_ = 0;
    return n;
  }
  size_t held() const { return held_ - sent_; }
  size_t room() const { return sent_ == 0 ? buf_.size() - held_ : 0; }

 private:
  std::array<char, 16 * 1024> buf_;
  size_t held_ = 0;  // bytes in buf_, of which sent_ have gone out
  size_t sent_ = 0;
};

template <class Holder>
Status moveThrough(Holder& spool, Conn& from, Conn& to, uint64_t n, const Context& ctx,
                   std::optional<std::chrono::milliseconds> stall) {
  OnCancel stop(ctx.token(), [&] {
    from.shutdown();
    to.shutdown();
  });
  Deadline stallsAt;
  while (n > 0 || spool.held() > 0) {
    if (ctx.canceled()) return fail(ctx.err());
    bool moved = false;
    short fromWants = 0, toWants = 0;
    if (n > 0 && spool.room() > 0) {
      auto got = spool.fill(from.fd(), static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)));
      if (got && *got == 0) return fail(wrap(kSenderFailed, Error("unexpected EOF")));
      if (got) {
        n -= *got;
        moved = true;
      } else if (platform::wouldBlock(got.error())) {
        fromWants = platform::kWaitRead;
      } else {
        return fail(wrap(kSenderFailed, sysError(got.error())));
      }
    }
    if (spool.held() > 0) {
      auto put = spool.drain(to.fd());
      if (put && *put > 0) {
        moved = true;
      } else if (put || platform::wouldBlock(put.error())) {
        toWants = platform::kWaitWrite;
      } else {
        return fail(sysError(put.error()));
      }
    }
    if (moved) {
      stallsAt.reset();
      continue;
    }
    if (stall && !stallsAt) stallsAt = SteadyClock::now() + *stall;
    if (auto s = waitFor(from, fromWants, to, toWants, ctx, stallsAt); !s) {
      if (toWants == 0 && !ctx.canceled() && s.error().is(kIoTimeout)) return fail(wrap(kSenderFailed, s.error()));
      return s;
    }
  }
  // Every byte went: a cancellation now (a window that hangs up once it has the last one) undoes nothing, and
  // the connection it came from may carry the next exchange.
  return {};
}

}  // namespace

Status moveBytes(Conn& from, Conn& to, uint64_t n, const Context& ctx, std::optional<std::chrono::milliseconds> stall) {
  if (!from.valid() || !to.valid()) return fail("use of a closed connection");
  if (n <= kCopiedUpTo) {
    Copier copier;
    return moveThrough(copier, from, to, n, ctx, stall);
  }
  auto spool = platform::Spool::make();
  if (!spool) return fail(sysError(spool.error()));
  return moveThrough(*spool, from, to, n, ctx, stall);
}

}  // namespace lumaq::http
