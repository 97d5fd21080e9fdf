#include "netstack/stack.h"

#include <array>
#include <cstdlib>
#include <future>

#include "base/log.h"
#include "base/random.h"
#include "base/task.h"
#include "lwip/tcpip.h"
#include "netstack/conn.h"
#include "netstack/vif.h"
#include "platform/error_text.h"

namespace lumaq::netstack {

namespace {
constexpr int kEventBatch = 256;

[[noreturn]] void die(const char* what, std::error_code ec) {
  logf("netstack: {}: {}", what, platform::errorText(ec));
  std::abort();
}

template <class T>
T orDie(std::expected<T, std::error_code> made, const char* what) {
  if (!made) die(what, made.error());
  return std::move(*made);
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
  // The core lock exists only once tcpip_init has run. On the relay thread this also waits until
  // the constructor that started it has finished.
  Stack::get();
  LOCK_TCPIP_CORE();
  ++coreHeldDepth;
}

CoreLock::~CoreLock() {
  --coreHeldDepth;
  UNLOCK_TCPIP_CORE();
}

// Takes no lock; the count alone makes input() on this thread queue its packet.
CoreHeld::CoreHeld() { ++coreHeldDepth; }

CoreHeld::~CoreHeld() { --coreHeldDepth; }

Stack& Stack::get() {
  static Stack* stack = new Stack();  // never destroyed: lwIP cannot be shut down
  return *stack;
}

Stack::Stack()
    : poller_(orDie(platform::Poller::create(), "relay start")),
      wake_(orDie(platform::Waker::create(), "relay start")) {
  seedPorts();
  std::promise<void> started;
  tcpip_init([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &started);
  // Keeps `started` alive until lwIP's thread has set it, and holds back everything below until
  // lwIP is up.
  started.get_future().wait();

  if (auto ec = poller_.add(wake_, kWakeId)) die("relay start", ec);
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
  // On failure no entry is made, so a later unwatchLocked for this connection does nothing.
  if (auto ec = poller_.add(fd, conn->id(), platform::Trigger::Edge)) return fail(wrap("relay", sysError(ec)));
  watched_.emplace(conn->id(), Watched{conn, fd});
  return {};
}

Status Stack::watchWritesLocked(uint64_t connId, bool on) {
  auto it = watched_.find(connId);
  if (it == watched_.end()) return {};
  if (auto ec = poller_.watchWrites(it->second.fd, connId, on)) return fail(wrap("relay", sysError(ec)));
  return {};
}

// A stale event for a connection that was dropped finds no entry here.
void Stack::unwatchLocked(uint64_t connId) {
  auto it = watched_.find(connId);
  if (it == watched_.end()) return;
  poller_.forget(it->second.fd);
  watched_.erase(it);
}

void Stack::input(uint64_t vifId, std::span<const uint8_t> packet) {
  // Locking again here would deadlock, as the core lock is not recursive. An end-of-burst marker
  // is dropped on this path.
  if (coreHeldDepth > 0) {
    if (!packet.empty()) enqueue(vifId, packet);
    return;
  }
  CoreLock lock;
  deliverQueuedLocked();  // what waits arrived first
  auto it = vifs_.find(vifId);
  Vif* vif = it == vifs_.end() ? nullptr : it->second.get();
  if (packet.empty()) {
    // Runs even when the interface is gone, since heldBack_ is shared by all interfaces.
    endBurstLocked();
    if (vif == nullptr) return;
    // Stays set from the first marker on, so packets before it are delivered without holding.
    vif->endsBursts = true;
    return vif->recoverLocked();
  }
  if (vif == nullptr) return;
  holding_ = vif->endsBursts;
  vif->deliverLocked(packet);
  holding_ = false;
}

void Stack::endBurstLocked() {
  // Walks a list of its own, so that a connection held back again during its release joins the
  // next burst's list instead of changing this one.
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
  // One wake-up covers the whole queue, because whoever delivers it takes everything at once.
  if (!wasEmpty) return;
  wake_.wake();
}

void Stack::drainLocked() {
  // Must precede taking the queue: a packet queued after the swap wakes the thread anew, and
  // draining later would swallow that wake-up.
  wake_.drain();
  deliverQueuedLocked();
}

void Stack::deliverQueuedLocked() {
  std::vector<Inbound> batch;
  {
    std::lock_guard lock(queueMu_);
    // Delivery runs outside queueMu_, because it may lead back into enqueue on this same thread,
    // which locks that mutex.
    batch.swap(queue_);
    queued_ = 0;
  }
  for (const Inbound& in : batch) {
    auto it = vifs_.find(in.vif);
    if (it != vifs_.end()) it->second->deliverLocked(in.bytes);
  }
}

void Stack::paceLocked(std::shared_ptr<Conn> conn) {
  paced_.push_back(std::move(conn));
  // Only the first connection sets the due time; later ones share its tick.
  if (pacing_.exchange(true)) return;
  paceDue_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPaceTickMs);
  wake_.wake();  // the relay thread may be waiting without a timeout
}

// Not before the tick is due: a connection brought back at once would find no more tokens, and spin.
void Stack::releasePacedLocked() {
  if (paced_.empty() || std::chrono::steady_clock::now() < paceDue_) return;
  auto paced = std::move(paced_);
  paced_.clear();
  // Cleared before the callbacks, so that a connection paced again in one arms a new tick instead
  // of being left without a timeout.
  pacing_ = false;
  for (const auto& conn : paced) conn->pacedLocked();
}

void Stack::run() {
  std::array<platform::PollEvent, kEventBatch> events;
  for (;;) {
    const int timeout = pacing_ ? kPaceTickMs : -1;
    const size_t n = orDie(poller_.wait(events, timeout), "relay wait");
    if (n == 0 && !pacing_) continue;
    CoreLock lock;
    releasePacedLocked();
    for (size_t i = 0; i < n; ++i) {
      uint64_t id = events[i].tag;
      if (id == kWakeId) {
        drainLocked();
        continue;
      }
      // Looked up for each event, as an earlier one in the batch may have ended this connection.
      auto it = watched_.find(id);
      if (it == watched_.end()) continue;
      if (auto conn = it->second.conn.lock()) conn->onSocketLocked(events[i].ready);
    }
  }
}

}  // namespace lumaq::netstack
