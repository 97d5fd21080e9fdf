#pragma once
// The process's one lwIP instance and the relay thread that serves it.
//
// Lock rule: lwIP's core lock (CoreLock) guards every lwIP call and every field of Stack, Vif and Conn that
// is not marked otherwise; functions named ...Locked run with it held. lwIP's own thread runs its timers with
// it held, the relay thread takes it for each batch of socket events, and a thread handing over an inbound
// packet takes it for that packet, so the connection callbacks always run under it. A packet handed over by
// a thread that already holds the lock (an interface's output feeding another interface's input) is queued
// under a mutex of its own instead, and the relay thread delivers it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "platform/poller.h"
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

// Marks a scope in which the calling thread holds the core lock without a CoreLock: lwIP took it and calls us
// (an interface's output may run on lwIP's own thread).
class CoreHeld {
 public:
  CoreHeld();
  ~CoreHeld();
  CoreHeld(const CoreHeld&) = delete;
  CoreHeld& operator=(const CoreHeld&) = delete;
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
  // Its writability is reported only while watched: from a write that would block until it is reported.
  Status watchWritesLocked(uint64_t connId, bool on);

  // Hands an inbound packet to the interface (any thread). It goes into the stack at once on the calling
  // thread, so whoever receives from the tunnel also sends lwIP's answers without waking another thread, unless
  // this thread holds the core lock already: then it is queued for the relay thread. An empty packet ends a
  // burst (see holdingLocked).
  void input(uint64_t vifId, std::span<const uint8_t> packet);

  // Whether a connection's work may wait until the burst being delivered ends: true while a packet of a burst
  // is in lwIP, for an interface whose feeder has shown that it ends its bursts. Then a burst costs one socket
  // write per connection for the bytes received instead of one per segment, and one socket read for the room
  // its ACKs opened instead of one per ACK.
  bool holdingLocked() const { return holding_; }
  // The connection moves on when the burst ends.
  void holdBackLocked(std::shared_ptr<Conn> conn) { heldBack_.push_back(std::move(conn)); }
  // The connection's pacing held it back, or it gathers received bytes: the relay thread brings it back after
  // its next tick.
  void paceLocked(std::shared_ptr<Conn> conn);

 private:
  struct Inbound {
    uint64_t vif;
    std::vector<uint8_t> bytes;
  };
  static constexpr size_t kInboundLimit = 16 << 20;
  static constexpr uint64_t kWakeId = 0;  // the poller's tag of the inbound queue's wake-up

  Stack();
  void run();
  // Beyond kInboundLimit queued bytes a packet is dropped, as a full NIC ring would; TCP's windows keep the
  // queue far below that.
  void enqueue(uint64_t vifId, std::span<const uint8_t> packet);
  void drainLocked();
  void deliverQueuedLocked();
  void endBurstLocked();
  void releasePacedLocked();

  platform::Poller poller_;
  platform::Waker wake_;  // the inbound queue became non-empty
  uint64_t lastId_ = 0;
  std::unordered_map<uint64_t, std::shared_ptr<Vif>> vifs_;
  struct Watched {
    std::weak_ptr<Conn> conn;
    int fd;  // its relay socket
  };
  std::unordered_map<uint64_t, Watched> watched_;
  bool holding_ = false;
  std::vector<std::shared_ptr<Conn>> heldBack_;
  static constexpr int kPaceTickMs = 1;
  std::vector<std::shared_ptr<Conn>> paced_;
  std::atomic<bool> pacing_{false};  // paced_ is not empty; read by the relay thread before it waits
  std::chrono::steady_clock::time_point paceDue_{};

  std::mutex queueMu_;  // guards queue_ and queued_ (taken inside the core lock, never around it)
  std::vector<Inbound> queue_;
  size_t queued_ = 0;
};

}  // namespace lumaq::netstack
