#include "wireguard/device.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "base/task.h"
#include "wireguard/messages.h"

namespace lumaq::wg {

namespace {

Duration clockNow(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool isHandshake(std::span<const uint8_t> d) {
  return !d.empty() && (d[0] == static_cast<uint8_t>(MessageType::Initiation) ||
                        d[0] == static_cast<uint8_t>(MessageType::Response));
}

// The device whose I/O thread is delivering packets on this thread: what the stack sends in answer from
// within the delivery is flushed right after it, so it needs no wake-up.
thread_local const Device* delivering = nullptr;

// A closed socket leaves the poller by itself, so sockets are only added.
Status watch(const Fd& epoll, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return fail(wrap("watching a socket", sysError(errno)));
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
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(wrap("creating the device's wake-up event", sysError(errno)));
  Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return fail(wrap("creating the device's poller", sysError(errno)));
  if (auto ok = watch(epoll, wake.get()); !ok) return fail(ok.error());
  return std::unique_ptr<Device>(new Device(std::move(deliver), std::move(wake), std::move(epoll)));
}

// Under load is judged by the I/O thread from how many handshake messages
// arrived in one batch; it holds for a while after.
Device::Device(std::function<void(std::span<const uint8_t>)> deliver, Fd wake, Fd epoll)
    : deliver_(std::move(deliver)),
      core_([this] { return batchTime_ < underLoadUntil_; }),
      wake_(std::move(wake)),
      epoll_(std::move(epoll)) {}

Device::~Device() { close(); }

Now Device::now() { return Now{clockNow(CLOCK_BOOTTIME), clockNow(CLOCK_REALTIME)}; }

Status Device::ipcSet(std::string_view configText) {
  std::lock_guard life(lifeMu_);
  if (closed_) return fail("the device is closed");
  Result<SetEffects> effects;
  {
    std::lock_guard core(coreMu_);
    effects = applyConfig(core_, settings_, configText);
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
    core_.send(ipPacket, now(), sendOut_);
  }
  if (sendOut_.datagrams().size() >= kSendQueueFlush) {
    sendSender_.send(sockets_, sendOut_);
    sendOut_.clear();
  } else if (wasEmpty && !sendOut_.datagrams().empty() && delivering != this) {
    wakeIo();
  }
}

void Device::wakeIo() {
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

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
      if (Peer* p = core_.findPeer(k)) core_.sendKeepalive(*p, t, sendOut_);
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
      if (auto ok = watch(epoll_, fd->get()); !ok) return ok;
  thread_ = std::jthread([this](std::stop_token stop) { runTask("wireguard device", [&] { run(stop); }); });
  return {};
}

void Device::stopThread() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wakeIo();
  thread_.join();
  uint64_t drained;
  (void)!::read(wake_.get(), &drained, sizeof drained);
}

void Device::run(std::stop_token stop) {
  std::array<epoll_event, 3> events{};
  while (!stop.stop_requested()) {
    Duration wait = kTimerTick;
    {
      std::lock_guard core(coreMu_);
      if (auto next = core_.nextDeadline()) wait = std::clamp(*next - clockNow(CLOCK_BOOTTIME), Duration{}, kTimerTick);
    }
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), static_cast<int>(ms));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != wake_.get()) {
        receiveFrom(events[i].data.fd);
        continue;
      }
      uint64_t drained;
      (void)!::read(wake_.get(), &drained, sizeof drained);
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

void Device::receiveFrom(int fd) {
  for (int round = 0; round < kReadRounds; ++round) {
    const size_t n = receiver_.receive(fd);
    if (n == 0) return;
    const Now t = now();
    size_t handshakes = 0;
    for (size_t i = 0; i < n; ++i) handshakes += isHandshake(receiver_.datagram(i));
    {
      std::lock_guard core(coreMu_);
      batchTime_ = t.mono;
      if (handshakes >= kUnderLoadQueueDepth) underLoadUntil_ = t.mono + kUnderLoadHold;
      for (size_t i = 0; i < n; ++i) {
        auto from = Endpoint::fromSockaddr(receiver_.source(i));
        if (from) core_.receive(receiver_.datagram(i), *from, t, ioOut_);
      }
    }
    ioSender_.send(sockets_, ioOut_);
    deliverAll(ioOut_);
    ioOut_.clear();
    if (n < kIoBatch) return;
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
