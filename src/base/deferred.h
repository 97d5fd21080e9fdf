#pragma once
#include <functional>
#include <utility>

namespace lumaq {

template <class T>
inline constexpr bool kMayBeEmptyStep = false;
template <class R, class... A>
inline constexpr bool kMayBeEmptyStep<std::function<R(A...)>> = true;

// Runs the step when the scope ends, whichever way it ends. The step is
// kept as it is given, so a lambda costs no allocation; an empty
// std::function is a step that does nothing.
template <class F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() {
    if constexpr (kMayBeEmptyStep<F>) {
      if (!f_) return;
    }
    f_();
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

}  // namespace lumaq
