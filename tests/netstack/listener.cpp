/*
 * Turns the connections lwIP accepts into sockets that a test thread can take. The accept callback
 * hands each new pcb to Conn::adoptLocked and queues the resulting descriptor under mu_, where
 * accept() waits for it on the condition variable.
 */
#include "netstack/listener.h"

#include <cstring>

#include "bound_listen.h"
#include "netstack/conn.h"
#include "netstack/stack.h"
#include "netstack/vif.h"

namespace lumaq::netstack {

size_t openConnections(const InnerAddr& addr) {
  ip4_addr_t ip;
  std::memcpy(&ip.addr, addr.bytes().data(), sizeof ip.addr);
  CoreLock lock;
  auto vif = Stack::get().findVifLocked(ip);
  return vif ? vif->conns.size() : 0;
}

Result<std::unique_ptr<Listener>> Listener::open(const InnerAddr& addr, uint16_t port) {
  std::unique_ptr<Listener> l(new Listener());
  CoreLock lock;
  auto bound = listenOnLocked(addr, port, l.get(), accepted);
  if (!bound) return std::unexpected(bound.error());
  l->vif_ = std::move(bound->vif);
  l->pcb_ = bound->pcb;
  return l;
}

err_t Listener::accepted(void* arg, tcp_pcb* pcb, err_t err) {
  auto* l = static_cast<Listener*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  Result<Fd> fd = l->vif_->closed ? fail("interface closed") : Conn::adoptLocked(*l->vif_, pcb);
  if (!fd) {
    tcp_abort(pcb);
    // The return value has to say that the pcb was aborted, or lwIP would go on using it.
    return ERR_ABRT;
  }
  {
    std::lock_guard lock(l->mu_);
    l->ready_.push_back(std::move(*fd));
  }
  l->cv_.notify_all();
  return ERR_OK;
}

Result<Fd> Listener::accept(const Context& ctx) {
  OnCancel wake(ctx.token(), [this] {
    // Taking mu_ keeps the notification from falling between the waiter's check and its sleep,
    // where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto ready = [this, &ctx] { return !ready_.empty() || ctx.canceled(); };
  if (auto deadline = ctx.deadline()) {
    cv_.wait_until(lock, *deadline, ready);
  } else {
    cv_.wait(lock, ready);
  }
  // A queued connection wins over a canceled context; the error is returned only when nothing is
  // queued.
  if (ready_.empty()) return fail(ctx.err());
  Fd fd = std::move(ready_.front());
  ready_.pop_front();
  return fd;
}

Listener::~Listener() {
  CoreLock lock;
  closeListenLocked(pcb_);
}

}  // namespace lumaq::netstack
