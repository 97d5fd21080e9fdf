#pragma once
#include <functional>
#include <utility>

namespace lumaq {

// Runs the step when the scope ends, whichever way it ends.
class Deferred {
 public:
  explicit Deferred(std::function<void()> f) : f_(std::move(f)) {}
  ~Deferred() {
    if (f_) f_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace lumaq
