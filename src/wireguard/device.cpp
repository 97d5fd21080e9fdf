#include "wireguard/device.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/clock.h"
#include "base/task.h"
#include "wireguard/messages.h"

namespace lumaq::wg {

namespace {

constexpr uint64_t kWakeTag = ~uint64_t{0};  // sockets are tagged with their descriptor

bool isHandshake(std::span<const uint8_t> d) {
  return !d.empty() &&
         (d[0] == static_cast<uint8_t>(MessageType::Initiation) || d[0] == static_cast<uint8_t>(MessageType::Response));
}

// The device whose I/O thread is delivering packets on this thread: what the stack sends in answer from
// within the delivery is flushed right after it, so it needs no wake-up.
thread_local const Device* delivering = nullptr;

Status watch(platform::Poller& poller, int fd) {
  if (auto ec = poller.add(fd, static_cast<uint64_t>(fd), platform::Trigger::Readable))
    return fail(wrap("watching a socket", sysError(ec)));
  return {};
}

// Sockets on the port and with the mark the settings ask for; the settings are
// read under their lock (mu), which is not held while binding.
Result<UdpSockets> bindAsSet(std::mutex& mu, const DeviceSettings& settings) {
  uint16_t port;
  uint32_t mark;
  {
    std::lock_guard core(mu);
    port = settings.listenPort;
    mark = settings.fwmark;
  }
  return bindUdp(port, mark);
}

}  // namespace

Result<std::unique_ptr<Device>> Device::create(std::function<void(std::span<const uint8_t>)> deliver) {
  if (!deliver) return fail("the device needs a receiver for its packets");
  auto wake = platform::Waker::create();
  if (!wake) return fail(wrap("creating the device's wake-up event", sysError(wake.error())));
  auto poller = platform::Poller::create();
  if (!poller) return fail(wrap("creating the device's poller", sysError(poller.error())));
  if (auto ec = poller->add(*wake, kWakeTag)) return fail(wrap("watching a socket", sysError(ec)));
  return std::unique_ptr<Device>(new Device(std::move(deliver), std::move(*wake), std::move(*poller)));
}

// Under load is judged by the handshake worker from its queue, message by message.
Device::Device(std::function<void(std::span<const uint8_t>)> deliver, platform::Waker wake, platform::Poller poller)
    : deliver_(std::move(deliver)),
      core_([this] { return underLoad_; }),
      wake_(std::move(wake)),
      poller_(std::move(poller)) {}

Device::~Device() { close(); }

Now Device::now() { return Now{platform::bootClock(), std::chrono::system_clock::now().time_since_epoch()}; }

Status Device::set(const Config& config) { return setFrom(config); }

Status Device::ipcSet(std::string_view configText) { return setFrom(configText); }

template <class C>
Status Device::setFrom(const C& config) {
  std::lock_guard life(lifeMu_);
  if (closed_) return fail("the device is closed");
  Result<SetEffects> effects;
  {
    std::lock_guard core(coreMu_);
    effects = applyConfig(core_, settings_, config);
  }
  if (!effects) return fail(effects.error());
  if (!up_) return {};
  if (effects->fwmarkChanged) {
    std::lock_guard send(sendMu_);
    if (auto ok = setFwmark(sockets_, settings_.fwmark); !ok) return ok;
  }
  if (effects->listenPortChanged && settings_.listenPort != boundPort_)
    if (auto ok = rebindLocked(); !ok) return ok;
  sendKeepalives(effects->keepaliveNow);
  return {};
}

std::string Device::ipcGet() {
  std::lock_guard core(coreMu_);
  DeviceSettings shown = settings_;
  if (up_) shown.listenPort = boundPort_;
  return describeConfig(core_, shown);
}

Status Device::up() {
  std::lock_guard life(lifeMu_);
  if (closed_) return fail("the device is closed");
  if (up_) return {};
  auto sockets = bindAsSet(coreMu_, settings_);
  if (!sockets) return fail(sockets.error());
  {
    std::lock_guard send(sendMu_);
    sockets_ = std::move(*sockets);
    boundPort_ = sockets_.port;
    up_ = true;
  }
  if (auto ok = startThread(); !ok) {
    std::lock_guard send(sendMu_);
    up_ = false;
    sockets_ = UdpSockets{};
    boundPort_ = 0;
    return ok;
  }
  // Peers with a persistent keepalive are greeted at once.
  std::vector<Key> keepalive;
  {
    std::lock_guard core(coreMu_);
    for (const auto& [_, peer] : core_.peers())
      if (peer->persistentKeepalive > 0) keepalive.push_back(peer->publicKey);
  }
  sendKeepalives(keepalive);
  return {};
}

void Device::close() {
  std::lock_guard life(lifeMu_);
  if (closed_) return;
  closed_ = true;
  stopThread();
  {
    std::lock_guard send(sendMu_);
    up_ = false;
    sendOut_.clear();
    sockets_ = UdpSockets{};
    boundPort_ = 0;
  }
  std::lock_guard core(coreMu_);
  core_.wipe();
}

void Device::send(std::span<const uint8_t> ipPacket) {
  if (!up_) return;
  std::lock_guard send(sendMu_);
  if (!up_) return;
  const bool wasEmpty = sendOut_.datagrams().empty();
  {
    std::lock_guard core(coreMu_);
    drops_.add(core_.send(ipPacket, now(), sendOut_));
  }
  if (sendOut_.datagrams().size() >= kSendQueueFlush) {
    sendSender_.send(sockets_, sendOut_);
    sendOut_.clear();
  } else if (wasEmpty && !sendOut_.datagrams().empty() && delivering != this) {
    wakeIo();
  }
}

void Device::wakeIo() { wake_.wake(); }

// Takes what the send path queued and sends it outside the lock.
void Device::flushSendQueue() {
  {
    std::lock_guard send(sendMu_);
    std::swap(sendOut_, flushOut_);
  }
  ioSender_.send(sockets_, flushOut_);
  flushOut_.clear();
}

uint16_t Device::listenPort() const { return boundPort_; }

DropCounts Device::drops() const {
  std::lock_guard core(coreMu_);
  return drops_;
}

void Device::setMtu(size_t mtu) {
  std::lock_guard core(coreMu_);
  core_.setMtu(mtu);
}

void Device::sendKeepalives(const std::vector<Key>& peers) {
  if (peers.empty()) return;
  std::lock_guard send(sendMu_);
  {
    std::lock_guard core(coreMu_);
    const Now t = now();
    for (const Key& k : peers)
      if (PeerState* p = core_.findPeer(k)) core_.sendKeepalive(*p, t, sendOut_);
  }
  sendSender_.send(sockets_, sendOut_);
  sendOut_.clear();
}

// With the thread stopped, new sockets replace the old ones; when the new
// port cannot be had, the old sockets stay.
Status Device::rebindLocked() {
  auto sockets = bindAsSet(coreMu_, settings_);
  if (!sockets) return fail(sockets.error());
  stopThread();
  {
    std::lock_guard send(sendMu_);
    sockets_ = std::move(*sockets);
    boundPort_ = sockets_.port;
  }
  return startThread();
}

Status Device::startThread() {
  for (const Fd* fd : {&sockets_.v4, &sockets_.v6})
    if (fd->valid())
      if (auto ok = watch(poller_, fd->get()); !ok) return ok;
  {
    std::lock_guard hs(handshakeMu_);
    handshakesStop_ = false;
  }
  handshakeThread_ = std::thread([this] { runTask("wireguard handshakes", [&] { runHandshakes(); }); });
  thread_ = std::jthread([this](std::stop_token stop) { runTask("wireguard device", [&] { run(stop); }); });
  return {};
}

void Device::stopThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wakeIo();
  thread_.join();
  {
    std::lock_guard hs(handshakeMu_);
    handshakesStop_ = true;
  }
  handshakeReady_.notify_all();
  handshakeThread_.join();
  wake_.drain();
  // The sockets are replaced or closed next.
  for (const Fd* fd : {&sockets_.v4, &sockets_.v6})
    if (fd->valid()) poller_.forget(fd->get());
}

void Device::run(std::stop_token stop) {
  std::array<platform::PollEvent, 3> events{};
  while (!stop.stop_requested()) {
    if (std::exchange(bulkRead_, 0) >= kBulkDatagrams) wake_.await(kBulkHold);
    Duration wait = kTimerTick;
    {
      std::lock_guard core(coreMu_);
      if (auto next = core_.nextDeadline()) wait = std::clamp(*next - platform::bootClock(), Duration{}, kTimerTick);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const size_t n = poller_.wait(events, static_cast<int>(ms)).value_or(0);
    for (size_t i = 0; i < n; ++i) {
      if (events[i].tag != kWakeTag) {
        receiveFrom(static_cast<int>(events[i].tag));
        continue;
      }
      wake_.drain();
    }
    flushSendQueue();
    {
      std::lock_guard core(coreMu_);
      core_.updateTimers(now(), ioOut_);
    }
    ioSender_.send(sockets_, ioOut_);
    deliverAll(ioOut_);
    ioOut_.clear();
  }
}

// What one wake-up reads is one burst for the stack: it hands a connection's bytes to its socket, and sends
// its ACKs, once for all of them, which with several peers' traffic interleaved saves most socket writes.
void Device::receiveFrom(int fd) {
  for (int round = 0; round < kReadRounds; ++round) {
    const size_t n = receiver_.receive(fd);
    if (n == 0) break;
    const Now t = now();
    size_t queued = 0, refused = 0;
    {
      std::lock_guard hs(handshakeMu_);
      for (size_t i = 0; i < n; ++i) {
        if (!isHandshake(receiver_.datagram(i))) continue;
        auto from = Endpoint::fromSockaddr(receiver_.source(i));
        if (!from) continue;
        ++(handshakes_.push(receiver_.datagram(i), *from) ? queued : refused);
      }
    }
    if (queued > 0) handshakeReady_.notify_one();
    {
      std::lock_guard core(coreMu_);
      for (; refused > 0; --refused) drops_.add(Drop::QueueFull);
      for (size_t i = 0; i < n; ++i) {
        bulkRead_ += receiver_.datagram(i).size() > kBulkDatagramBytes;
        if (isHandshake(receiver_.datagram(i))) continue;
        auto from = Endpoint::fromSockaddr(receiver_.source(i));
        if (from) drops_.add(core_.receive(receiver_.datagram(i), *from, t, ioOut_));
      }
    }
    if (n < kIoBatch) break;
  }
  ioSender_.send(sockets_, ioOut_);
  deliverAll(ioOut_);
  ioOut_.clear();
}

// An initiation's Diffie-Hellman step, the one a flood costs, runs without the core's lock; the rest of the
// handshake needs the lock and is short, or comes only from a peer, which is held to its own rate.
void Device::handleHandshake(const HandshakeQueue::Item& item, bool underLoad) {
  const Bytes raw = item.datagram();
  const Now t = now();
  auto msg = parseMessage(raw);
  const auto* initiation = msg ? std::get_if<Initiation>(&*msg) : nullptr;
  if (initiation == nullptr) {
    std::lock_guard core(coreMu_);
    underLoad_ = underLoad;
    drops_.add(core_.receive(raw, item.from, t, handshakeOut_));
    return;
  }
  Key ourPrivate, ourPublic;
  {
    std::lock_guard core(coreMu_);
    underLoad_ = underLoad;
    if (auto refused = core_.admitInitiation(*initiation, raw, item.from, t, handshakeOut_)) {
      drops_.add(refused);
      return;
    }
    ourPrivate = *core_.privateKey();
    ourPublic = core_.publicKey();
  }
  auto opened = Core::openInitiation(ourPrivate, ourPublic, *initiation);
  ourPrivate.wipe();
  std::lock_guard core(coreMu_);
  drops_.add(opened ? core_.takeInitiation(*initiation, *opened, raw, item.from, t, handshakeOut_)
                    : std::optional<Drop>(opened.error()));
}

// Takes the queue's messages a few at a time and hands them to the core one by one, so that the data path
// waits at most for one message's work; their answers leave together.
void Device::runHandshakes() {
  std::array<HandshakeQueue::Item, kHandshakeBatch> batch;
  std::array<bool, kHandshakeBatch> loaded{};
  for (;;) {
    size_t n = 0;
    {
      std::unique_lock hs(handshakeMu_);
      handshakeReady_.wait(hs, [this] { return handshakesStop_ || !handshakes_.empty(); });
      if (handshakesStop_) return;
      const Duration t = platform::bootClock();
      for (; n < batch.size(); ++n) {
        auto underLoad = handshakes_.pop(batch[n], t);
        if (!underLoad) break;
        loaded[n] = *underLoad;
      }
    }
    for (size_t i = 0; i < n; ++i) handleHandshake(batch[i], loaded[i]);
    handshakeSender_.send(sockets_, handshakeOut_);
    handshakeOut_.clear();
  }
}

// The stack's answers to a burst (ACKs, mostly) leave together, a system call for all of them.
void Device::deliverAll(const Outbox& out) {
  if (out.packets().empty()) return;
  delivering = this;
  for (const auto& p : out.packets()) deliver_(out.bytesOf(p));
  deliver_({});
  delivering = nullptr;
  flushSendQueue();
}

}  // namespace lumaq::wg
