#include "base/context.h"

namespace lumaq {

struct Context::State {
  std::stop_source source;
  Deadline deadline;
  std::shared_ptr<State> parent;  // kept alive so the link below stays valid
  // Cancels this state when the parent is cancelled.
  std::optional<std::stop_callback<std::function<void()>>> link;
};

Context::Context() : s_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = s_->deadline;
  child->parent = s_;
  std::stop_source src = child->source;
  child->link.emplace(s_->source.get_token(), std::function<void()>([src]() mutable { src.request_stop(); }));
  return Context(std::move(child));
}

Context Context::withDeadline(SteadyClock::time_point when) const {
  Context child = withCancel();
  if (!child.s_->deadline || when < *child.s_->deadline) child.s_->deadline = when;
  return child;
}

void Context::cancel() const { s_->source.request_stop(); }

Deadline Context::deadline() const { return s_->deadline; }

bool Context::canceled() const { return s_->source.stop_requested(); }

bool Context::done() const { return canceled() || (s_->deadline && SteadyClock::now() >= *s_->deadline); }

Error Context::err() const {
  if (canceled()) return Error(std::string(kCanceled));
  if (s_->deadline && SteadyClock::now() >= *s_->deadline) return Error(std::string(kDeadlineExceeded));
  return Error();
}

std::stop_token Context::token() const { return s_->source.get_token(); }

}  // namespace lumaq
