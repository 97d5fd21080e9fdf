/*
 * Runs a listening port from a chain of lwIP callbacks: accepted installs received, which queues
 * the answer and installs sent, which aborts the connection and counts it. The object is the
 * argument of each callback, so it must outlive the connections it accepted.
 */
#include "netstack/reset_peer.h"

#include "bound_listen.h"
#include "netstack/stack.h"

namespace lumaq::netstack {

Result<std::unique_ptr<ResetPeer>> ResetPeer::open(const InnerAddr& addr, uint16_t port, std::vector<uint8_t> answer) {
  std::unique_ptr<ResetPeer> r(new ResetPeer());
  r->answer_ = std::move(answer);
  CoreLock lock;
  auto bound = listenOnLocked(addr, port, r.get(), accepted);
  if (!bound) return std::unexpected(bound.error());
  r->vif_ = std::move(bound->vif);
  r->pcb_ = bound->pcb;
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
  // A null pbuf means the peer closed its side; this abort is not counted in resets_.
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
  // The pcb is gone after tcp_abort, and ERR_ABRT tells lwIP not to touch it again.
  return ERR_ABRT;
}

ResetPeer::~ResetPeer() {
  CoreLock lock;
  closeListenLocked(pcb_);
}

}  // namespace lumaq::netstack
