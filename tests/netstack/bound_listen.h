#pragma once
// What the tests' servers on an interface share: a listening lwIP connection bound to the interface that
// owns an address, whose accepted connections go to a callback of lwIP's.
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/inner_addr.h"
#include "netstack/lwip_c.h"
#include "lwip/tcp.h"

namespace lumaq::netstack {

struct Vif;

struct BoundListen {
  std::shared_ptr<Vif> vif;
  tcp_pcb* pcb = nullptr;
};

// Under the core lock. Connections the test left in TIME_WAIT on the port do not keep it from binding.
Result<BoundListen> listenOnLocked(const InnerAddr& addr, uint16_t port, void* arg, tcp_accept_fn accepted);
// Under the core lock: no callback reaches `arg` after it.
void closeListenLocked(tcp_pcb* pcb);

}  // namespace lumaq::netstack
