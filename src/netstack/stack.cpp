#include "netstack/stack.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>

#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "lwip/tcpip.h"
#include "netstack/conn.h"
#include "netstack/vif.h"

namespace lumaq::netstack {

namespace {
constexpr int kEventBatch = 256;

[[noreturn]] void die(const char* what) {
  logf("netstack: {}: {}", what, std::strerror(errno));
  std::abort();
}

// lwIP picks its first local port with rand(); seed it so that a restarted app does not reuse the 4-tuples
// of its previous run, which the panel may still hold in TIME_WAIT.
void seedPorts() {
  unsigned seed = 0;
  randomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed));
  std::srand(seed);
}

// Scopes in which the calling thread holds the core lock.
thread_local int coreHeldDepth = 0;
}  // namespace

CoreLock::CoreLock() {
  Stack::get();
  LOCK_TCPIP_CORE();
  ++coreHeldDepth;
}

CoreLock::~CoreLock() {
  --coreHeldDepth;
  UNLOCK_TCPIP_CORE();
}

CoreHeld::CoreHeld() { ++coreHeldDepth; }

CoreHeld::~CoreHeld() { --coreHeldDepth; }

Stack& Stack::get() {
  static Stack* stack = new Stack();  // never destroyed: lwIP cannot be shut down
  return *stack;
}

Stack::Stack() {
  seedPorts();
  std::promise<void> started;
  tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
  started.get_future().wait();

  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!epoll_ || !wake_) die("relay start");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) die("relay start");
  std::thread([this] { runTask("netstack", [this] { run(); }); }).detach();
}

void Stack::addVifLocked(std::shared_ptr<Vif> vif) {
  uint64_t id = vif->id;
  vifs_.emplace(id, std::move(vif));
}

void Stack::removeVifLocked(uint64_t id) { vifs_.erase(id); }

std::shared_ptr<Vif> Stack::findVifLocked(const ip4_addr_t& addr) const {
  for (const auto& [id, vif] : vifs_) {
    if (ip4_addr_cmp(&vif->addr, &addr)) return vif;
  }
  return nullptr;
}

Status Stack::watchLocked(const std::shared_ptr<Conn>& conn, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = conn->id();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return fail(wrap("relay", sysError(errno)));
  watched_.emplace(conn->id(), conn);
  return {};
}

// The socket leaves the epoll set when it is closed; a stale event for it finds no entry here.
void Stack::unwatchLocked(uint64_t connId) { watched_.erase(connId); }

void Stack::input(uint64_t vifId, std::span<const uint8_t> packet) {
  if (coreHeldDepth > 0) {
    if (!packet.empty()) enqueue(vifId, packet);
    return;
  }
  CoreLock lock;
  deliverQueuedLocked();  // what waits arrived first
  auto it = vifs_.find(vifId);
  Vif* vif = it == vifs_.end() ? nullptr : it->second.get();
  if (packet.empty()) {
    if (vif != nullptr) vif->endsBursts = true;
    return endBurstLocked();
  }
  if (vif == nullptr) return;
  holding_ = vif->endsBursts;
  vif->deliverLocked(packet);
  holding_ = false;
}

void Stack::endBurstLocked() {
  auto held = std::move(heldBack_);
  heldBack_.clear();
  for (const auto& conn : held) conn->releaseLocked();
}

void Stack::enqueue(uint64_t vifId, std::span<const uint8_t> packet) {
  std::lock_guard lock(queueMu_);
  if (queued_ + packet.size() > kInboundLimit) return;
  bool wasEmpty = queue_.empty();
  queue_.push_back({vifId, std::vector<uint8_t>(packet.begin(), packet.end())});
  queued_ += packet.size();
  if (!wasEmpty) return;
  uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof one) < 0 && errno != EAGAIN) die("relay wake");
}

void Stack::drainLocked() {
  uint64_t count = 0;
  if (::read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN) die("relay wake");
  deliverQueuedLocked();
}

void Stack::deliverQueuedLocked() {
  std::vector<Inbound> batch;
  {
    std::lock_guard lock(queueMu_);
    batch.swap(queue_);
    queued_ = 0;
  }
  for (const Inbound& in : batch) {
    auto it = vifs_.find(in.vif);
    if (it != vifs_.end()) it->second->deliverLocked(in.bytes);
  }
}

void Stack::run() {
  std::array<epoll_event, kEventBatch> events;
  for (;;) {
    int n = epoll_wait(epoll_.get(), events.data(), kEventBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      die("relay wait");
    }
    CoreLock lock;
    for (int i = 0; i < n; ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kWakeId) {
        drainLocked();
        continue;
      }
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      if (auto conn = it->second.lock()) conn->onSocketLocked(events[i].events);
    }
  }
}

}  // namespace lumaq::netstack
