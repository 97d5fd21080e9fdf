#pragma once
// Notices a client that hangs up while its handler waits on something else
// (the panel, mostly): the client's socket is watched and a close from its
// side ends the given context, so that everything bound to the context is
// let go at once. One thread of the process watches every such socket, so a
// request costs no thread of its own.
#include <cstdint>

#include "base/context.h"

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
  // Ends the watch; once it returns, the socket is not looked at again and
  // `gone` is not cancelled by it.
  void stop();

 private:
  Context gone_;
  uint64_t id_ = 0;  // the watch's number with the watcher; 0 for none
};

}  // namespace lumaq::http
