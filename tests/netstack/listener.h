#pragma once
// The tests' server side: accepts TCP connections on the interface that owns an address, through the same
// relay as dial, so both ends of a test connection are ordinary sockets.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/inner_addr.h"
#include "netstack/lwip_c.h"
#include "lwip/tcp.h"

namespace lumaq::netstack {

struct Vif;

// Connections the interface that owns the address still relays (0 when there is no such interface).
size_t openConnections(const InnerAddr& addr);

class Listener {
 public:
  static Result<std::unique_ptr<Listener>> open(const InnerAddr& addr, uint16_t port);
  // The next accepted connection's socket, or the context's error.
  Result<Fd> accept(const Context& ctx);
  ~Listener();

 private:
  Listener() = default;
  static err_t accepted(void* arg, tcp_pcb* pcb, err_t err);

  std::shared_ptr<Vif> vif_;  // core lock
  tcp_pcb* pcb_ = nullptr;    // core lock
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Fd> ready_;  // mu_
};

}  // namespace lumaq::netstack
