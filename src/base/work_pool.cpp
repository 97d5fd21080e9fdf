/*
 * Runs a loop's iterations on the caller and on helper threads that sleep between loops. forEach
 * publishes the body and the count under the lock, wakes the helpers and joins in; each thread
 * claims indices from one atomic counter. The loop fields stay unchanged while a helper is inside,
 * so take() reads them without the lock.
 */
#include "base/work_pool.h"

#include <algorithm>

#include "base/task.h"

namespace lumaq {

namespace {
constexpr size_t kMostHelpers = 3;
}  // namespace

size_t WorkPool::helpersForThisMachine() {
  const size_t cores = std::thread::hardware_concurrency();
  // hardware_concurrency() is 0 when the count is unknown, which gives no helpers; 2 cores give 1,
  // 8 give 3.
  return cores <= 1 ? 0 : std::min(cores - 1, kMostHelpers);
}

WorkPool::WorkPool(size_t helpers) {
  threads_.reserve(helpers);
  for (size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { runTask("work pool", [this] { serve(); }); });
}

WorkPool::~WorkPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  start_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkPool::take() {
  for (size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) (*body_)(i);
}

void WorkPool::forEach(size_t n, const std::function<void(size_t)>& body) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    body_ = &body;
    n_ = n;
    next_.store(0, std::memory_order_relaxed);
    ++loop_;
  }
  if (!threads_.empty()) start_.notify_all();
  take();
  // Every iteration was taken; those a helper took end before the loop does. A helper that wakes later finds
  // no loop and goes back to sleep.
  std::unique_lock lock(mu_);
  finished_.wait(lock, [&] { return inside_ == 0; });
  body_ = nullptr;
}

void WorkPool::serve() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    start_.wait(lock, [&] { return stopping_ || (body_ != nullptr && loop_ != seen); });
    if (stopping_) return;
    seen = loop_;
    // Counted in under the same lock that saw the loop, so forEach cannot clear body_ while this
    // helper still uses it.
    ++inside_;
    lock.unlock();
    take();
    lock.lock();
    if (--inside_ == 0) finished_.notify_one();
  }
}

}  // namespace lumaq
