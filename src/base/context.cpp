/*
 * Builds a tree of contexts in which cancellation travels down through callbacks and deadlines are
 * copied down at creation. A child holds its parent's state and registers on the parent's token to
 * cancel its own source. A passing deadline fires nothing; done() and err() compare it with the
 * clock when asked.
 */
#include "base/context.h"

namespace lumaq {

struct Context::State {
  CancelSource source;
  Deadline deadline;
  std::shared_ptr<State> parent;  // kept alive so the link below stays valid
  // Cancels this state when the parent is cancelled.
  std::optional<OnCancel> link;
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  // The callback holds only the child's source: holding the child's state, which owns the callback
  // through link, would keep that state alive for good.
  CancelSource src = child->source;
  child->link.emplace(s_->source.token(), [src] { src.cancel(); });
  return Context(std::move(child));
}

Context Context::withDeadline(SteadyClock::time_point when) const {
  Context child = withCancel();
  if (!child.s_->deadline || when < *child.s_->deadline) child.s_->deadline = when;
  return child;
}

void Context::cancel() const { s_->source.cancel(); }

Deadline Context::deadline() const { return s_->deadline; }

bool Context::canceled() const { return s_->source.canceled(); }

bool Context::done() const { return canceled() || (s_->deadline && SteadyClock::now() >= *s_->deadline); }

Error Context::err() const {
  if (canceled()) return Error(std::string(kCanceled));
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) return Error(std::string(kDeadlineExceeded));
  return Error();
}

CancelToken Context::token() const { return s_->source.token(); }

}  // namespace lumaq
