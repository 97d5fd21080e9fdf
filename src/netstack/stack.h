#pragma once
// The process's one lwIP instance and the relay thread that serves it.
//
// Lock rule: lwIP's core lock (CoreLock) guards every lwIP call and every field of Stack, Vif and Conn that
// is not marked otherwise; functions named ...Locked run with it held. lwIP's own thread runs its timers with
// it held, and the relay thread takes it for each batch of socket events and inbound packets, so the
// connection callbacks always run under it. Inbound packets are queued under a mutex of their own, never
// under the core lock, so an interface's output may feed another interface's input directly.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "netstack/lwip_c.h"
#include "lwip/ip4_addr.h"

namespace lumaq::netstack {

class Conn;
struct Vif;

// Holds lwIP's core lock for a scope (starting the stack first if need be). Not recursive.
class CoreLock {
 public:
  CoreLock();
  ~CoreLock();
  CoreLock(const CoreLock&) = delete;
  CoreLock& operator=(const CoreLock&) = delete;
};

class Stack {
 public:
  // Starts lwIP and the relay thread on first use; lives until the process ends.
  static Stack& get();

  // A fresh identifier for an interface or a connection (never 0).
  uint64_t nextIdLocked() { return ++lastId_; }

  void addVifLocked(std::shared_ptr<Vif> vif);
  void removeVifLocked(uint64_t id);
  // The open interface that owns the address, or nullptr.
  std::shared_ptr<Vif> findVifLocked(const ip4_addr_t& addr) const;

  // Reports readiness of a connection's relay socket to it (edge-triggered).
  Status watchLocked(const std::shared_ptr<Conn>& conn, int fd);
  void unwatchLocked(uint64_t connId);

  // Queues an inbound packet for the interface (any thread, no lock held). Beyond kInboundLimit queued bytes
  // a packet is dropped, as a full NIC ring would; TCP's windows keep the queue far below that.
  void enqueue(uint64_t vifId, std::span<const uint8_t> packet);

 private:
  struct Inbound {
    uint64_t vif;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kInboundLimit = 16 << 20;
  static constexpr uint64_t kWakeId = 0;  // the epoll tag of the inbound queue's eventfd

  Stack();
  void run();
  void drainLocked();

  Fd epoll_;
  Fd wake_;  // eventfd: the inbound queue became non-empty
  uint64_t lastId_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Vif>> vifs_;
  std::unordered_map<uint64_t, std::weak_ptr<Conn>> watched_;

  std::mutex queueMu_;  // guards queue_ and queued_ (taken inside the core lock, never around it)
  std::vector<Inbound> queue_;
  size_t queued_ = 0;
};

}  // namespace lumaq::netstack
