#pragma once
// A few threads that share out the iterations of one loop with its caller: the caller takes iterations too and
// returns once all of them are done, so the loop ends even when no helper thread wakes in time. One loop at a
// time, from one calling thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaq {

class WorkPool {
 public:
  // `helpers` threads besides the caller; with 0 the caller runs every iteration itself.
  explicit WorkPool(size_t helpers);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Helpers worth having on this machine: one core stays with the caller, and a few helpers are as many as a
  // loop of one batch of packets keeps busy.
  static size_t helpersForThisMachine();

  size_t helpers() const { return threads_.size(); }

  // Calls body(i) for every i below n, spread over the helpers and the calling thread; body must not throw.
  void forEach(size_t n, const std::function<void(size_t)>& body);

 private:
  void serve();
  // Takes iterations until none is left.
  void take();

  std::mutex mu_;
  // Plain condition variables and a flag, not stop tokens: a stop callback waits on an atomic, which some
  // of our targets' runtimes can miss the wake-up of.
  std::condition_variable start_;
  std::condition_variable finished_;
  // The loop of the moment, guarded by mu_: null between loops.
  const std::function<void(size_t)>* body_ = nullptr;
  size_t n_ = 0;
  uint64_t loop_ = 0;  // counts loops, so that a helper takes each one once
  size_t inside_ = 0;  // helpers between taking the loop and leaving it
  bool stopping_ = false;
  std::atomic<size_t> next_{0};
  std::vector<std::thread> threads_;
};

}  // namespace lumaq
