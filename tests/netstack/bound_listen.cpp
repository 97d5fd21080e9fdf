/*
 * Opens and closes a listening lwIP connection tied to the interface that owns an address. The
 * interface is looked up first; a failed bind or listen closes the connection before the error is
 * returned.
 */
#include "bound_listen.h"

#include <cstring>

#include "netstack/stack.h"
#include "netstack/vif.h"

namespace lumaq::netstack {

Result<BoundListen> listenOnLocked(const InnerAddr& addr, uint16_t port, void* arg, tcp_accept_fn accepted) {
  ip4_addr_t ip;
  std::memcpy(&ip.addr, addr.bytes().data(), sizeof ip.addr);
  BoundListen out{Stack::get().findVifLocked(ip)};
  if (!out.vif) return failf("no interface has {}", addr.str());
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return fail("out of memory");
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, ip);
  tcp_bind_netif(pcb, &out.vif->nif);
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, &local, port) != ERR_OK) {
    tcp_close(pcb);
    return fail("address in use");
  }
  // On success tcp_listen frees pcb and returns a smaller one in its place; on null pcb still
  // exists and has to be closed here.
  out.pcb = tcp_listen(pcb);
  if (out.pcb == nullptr) {
    tcp_close(pcb);
    return fail("cannot listen");
  }
  tcp_arg(out.pcb, arg);
  tcp_accept(out.pcb, accepted);
  return out;
}

void closeListenLocked(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_accept(pcb, nullptr);
  tcp_close(pcb);
}

}  // namespace lumaq::netstack
