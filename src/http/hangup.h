#pragma once
// Notices a client that hangs up while its handler waits on something else
// (the panel, mostly): the client's socket is watched from a thread of its
// own and a close from its side ends the given context, so that everything
// bound to the context is let go at once.
#include <thread>

#include "base/context.h"
#include "base/fd.h"

namespace lumaq::http {

class HangupWatch {
 public:
  // Watches nothing yet; `gone` is cancelled when the client hangs up.
  explicit HangupWatch(Context gone) : gone_(std::move(gone)) {}
  ~HangupWatch() { stop(); }
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Starts watching the socket; only once its request has been read whole,
  // since any byte that arrives afterwards is either its end or the next
  // request (then the client is alive and the watch ends by itself).
  // A call while it watches does nothing.
  void start(int socket);
  // Ends the watch; returns once its thread is gone.
  void stop();

 private:
  Context gone_;
  Fd wake_;  // closing it ends the watch
  std::thread thread_;
};

}  // namespace lumaq::http
