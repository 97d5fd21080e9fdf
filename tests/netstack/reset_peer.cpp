#include "netstack/reset_peer.h"

#include <cstring>

#include "netstack/stack.h"
#include "netstack/vif.h"

namespace lumaq::netstack {

Result<std::unique_ptr<ResetPeer>> ResetPeer::open(const InnerAddr& addr, uint16_t port,
                                                   std::vector<uint8_t> answer) {
  ip4_addr_t ip;
  std::memcpy(&ip.addr, addr.bytes().data(), sizeof ip.addr);
  std::unique_ptr<ResetPeer> r(new ResetPeer());
  r->answer_ = std::move(answer);
  CoreLock lock;
  r->vif_ = Stack::get().findVifLocked(ip);
  if (!r->vif_) return failf("no interface has {}", addr.str());
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return fail("out of memory");
  ip_addr_t local;
  ip_addr_copy_from_ip4(local, ip);
  tcp_bind_netif(pcb, &r->vif_->nif);
  if (tcp_bind(pcb, &local, port) != ERR_OK) {
    tcp_close(pcb);
    return fail("address in use");
  }
  r->pcb_ = tcp_listen(pcb);
  if (r->pcb_ == nullptr) {
    tcp_close(pcb);
    return fail("cannot listen");
  }
  tcp_arg(r->pcb_, r.get());
  tcp_accept(r->pcb_, accepted);
  return r;
}

err_t ResetPeer::accepted(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  tcp_arg(pcb, arg);
  tcp_recv(pcb, received);
  return ERR_OK;
}

err_t ResetPeer::received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* self = static_cast<ResetPeer*>(arg);
  if (p == nullptr) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  // lwIP sends once this callback returns; the reset follows as soon as the answer is acknowledged.
  tcp_write(pcb, self->answer_.data(), static_cast<u16_t>(self->answer_.size()), TCP_WRITE_FLAG_COPY);
  tcp_sent(pcb, sent);
  return ERR_OK;
}

err_t ResetPeer::sent(void* arg, tcp_pcb* pcb, u16_t) {
  tcp_abort(pcb);
  ++static_cast<ResetPeer*>(arg)->resets_;
  return ERR_ABRT;
}

ResetPeer::~ResetPeer() {
  CoreLock lock;
  tcp_arg(pcb_, nullptr);
  tcp_accept(pcb_, nullptr);
  tcp_close(pcb_);
}

}  // namespace lumaq::netstack
