#pragma once
// Cancellation with callbacks, on a mutex and a condition variable only. It
// stands where std::stop_source and std::stop_callback would: their waits in
// GCC 12's library rest on atomic waits, which on systems without a futex
// (MinGW-w64) can miss a wake-up and hang a thread for good.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace lumaq {

class OnCancel;

class CancelToken {
 public:
  bool canceled() const;

 private:
  friend class CancelSource;
  friend class OnCancel;
  struct State;
  explicit CancelToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

class CancelSource {
 public:
  CancelSource();
  // Runs every registered callback once, on this thread; false when already cancelled.
  bool cancel() const;
  bool canceled() const { return token().canceled(); }
  CancelToken token() const { return CancelToken(s_); }

 private:
  std::shared_ptr<CancelToken::State> s_;
};

// Runs `fn` once the token is cancelled (at once, here, when it already is).
// The destructor returns only after a run of `fn` on another thread has
// ended, so `fn` may use what the owner of this object is about to free.
class OnCancel {
 public:
  OnCancel(const CancelToken& token, std::function<void()> fn);
  ~OnCancel();
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  friend class CancelSource;
  std::shared_ptr<CancelToken::State> s_;
  std::function<void()> fn_;
};

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable ran;  // a callback's run has ended
  bool canceled = false;
  std::vector<OnCancel*> waiting;
  OnCancel* running = nullptr;
  std::thread::id runner;
};

}  // namespace lumaq
