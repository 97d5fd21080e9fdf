/*
 * Runs cancellation callbacks on the cancelling thread, one at a time and with the mutex released,
 * while a shared state records which are waiting and which one is running. A registration that
 * goes away uses that record to withdraw its callback or to wait until its run has ended.
 */
#include "base/cancel.h"

#include <algorithm>

namespace lumaq {

bool CancelToken::canceled() const {
  std::lock_guard lock(s_->mu);
  return s_->canceled;
}

CancelSource::CancelSource() : s_(std::make_shared<CancelToken::State>()) {}

bool CancelSource::cancel() const {
  std::unique_lock lock(s_->mu);
  if (s_->canceled) return false;
  s_->canceled = true;
  s_->runner = std::this_thread::get_id();
  while (!s_->waiting.empty()) {
    OnCancel* cb = s_->waiting.back();
    s_->waiting.pop_back();
    // Set before the lock is released, so a destructor on another thread finds the callback either
    // waiting or running.
    s_->running = cb;
    lock.unlock();
    cb->fn_();
    lock.lock();
    s_->running = nullptr;
    s_->ran.notify_all();
  }
  return true;
}

OnCancel::OnCancel(const CancelToken& token, std::function<void()> fn) : s_(token.s_), fn_(std::move(fn)) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->canceled) {
      s_->waiting.push_back(this);
      return;
    }
  }
  fn_();
}

OnCancel::~OnCancel() {
  std::unique_lock lock(s_->mu);
  auto it = std::find(s_->waiting.begin(), s_->waiting.end(), this);
  if (it != s_->waiting.end()) {
    s_->waiting.erase(it);
    return;
  }
  // A callback that ends its own registration must not wait for itself.
  if (s_->runner == std::this_thread::get_id()) return;
  s_->ran.wait(lock, [this] { return s_->running != this; });
}

}  // namespace lumaq
