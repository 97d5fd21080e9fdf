#include "http/move_bytes.h"

#include <algorithm>
#include <array>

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

}  // namespace

Status moveBytes(Conn& from, Conn& to, uint64_t n, const Context& ctx, std::optional<std::chrono::milliseconds> stall) {
  if (!from.valid() || !to.valid()) return fail("use of a closed connection");
  auto spool = platform::Spool::make();
  if (!spool) return fail(sysError(spool.error()));
  OnCancel stop(ctx.token(), [&] {
    from.shutdown();
    to.shutdown();
  });
  Deadline stallsAt;
  while (n > 0 || spool->held() > 0) {
    if (ctx.canceled()) return fail(ctx.err());
    bool moved = false;
    short fromWants = 0, toWants = 0;
    if (n > 0 && spool->room() > 0) {
      auto got = spool->fill(from.fd(), static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX)));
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
    if (spool->held() > 0) {
      auto put = spool->drain(to.fd());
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
  if (ctx.canceled()) return fail(ctx.err());
  return {};
}

}  // namespace lumaq::http
