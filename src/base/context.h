#pragma once
// A Context bounds a piece of work: it ends when its deadline passes or when
// it (or any context it was derived from) is cancelled. Blocking I/O watches
// token() with an OnCancel and computes its waits from deadline().
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/cancel.h"
#include "base/error.h"

namespace lumaq {

using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>;

inline constexpr std::string_view kCanceled = "context canceled";
inline constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

class Context {
 public:
  // A context that never ends by itself.
  Context();

  static Context background() { return Context(); }

  // A child that also ends at the given time (the earlier deadline wins).
  Context withDeadline(SteadyClock::time_point when) const;
  Context withTimeout(SteadyClock::duration d) const { return withDeadline(SteadyClock::now() + d); }
  // A child that can be cancelled on its own; the parent's end ends it too.
  Context withCancel() const;

  // Ends this context and its children. Safe from any thread, any number of times.
  void cancel() const;

  Deadline deadline() const;
  bool canceled() const;
  // Cancelled or past the deadline.
  bool done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded"; an empty Error while live.
  Error err() const;
  // Fires on cancellation (of this context or an ancestor), not on the deadline.
  CancelToken token() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lumaq
