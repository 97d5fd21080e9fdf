#pragma once
// The WireGuard device: the protocol core, its UDP sockets, one I/O thread
// that reads datagrams, runs the timers and hands decrypted packets to the
// stack, and one worker for the handshake messages, whose Diffie-Hellman
// work would hold up the data behind them. It writes no log.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "platform/poller.h"
#include "wireguard/core.h"
#include "wireguard/handshake_queue.h"
#include "wireguard/outbox.h"
#include "wireguard/udp.h"
#include "wireguard/uapi.h"

namespace lumaq::wg {

class Device {
 public:
  // `deliver` receives every decrypted, source-checked inner IP packet; it is called on the device's I/O thread.
  // Packets come in bursts (what one wake-up's reads of datagrams carried), each burst followed by an empty span, so
  // the receiver may hold work back until the burst ends. Packets it sends in answer from within `deliver` leave
  // together once the burst has ended.
  static Result<std::unique_ptr<Device>> create(std::function<void(std::span<const uint8_t>)> deliver);
  Status set(const Config& config);            // one "set" operation; error on a refused setting
  Status ipcSet(std::string_view configText);  // the same from its text; error on a refused line
  std::string ipcGet();                        // the "get" text
  Status
  up();  // opens UDP sockets for IPv4 and IPv6 (listen_port, or 0 = the system chooses) and starts the I/O thread
  void close();  // stops the thread, closes the sockets, wipes keys; idempotent; called by the destructor
  // Encrypts and sends one inner IP packet (IPv4 or IPv6) to the peer whose allowed IPs hold its destination;
  // packets with no peer are dropped; thread-safe; called from the TCP/IP stack's thread; must not block for long.
  void send(std::span<const uint8_t> ipPacket);
  uint16_t listenPort() const;  // the bound UDP port after up()
  // What the core dropped so far, by reason; the configuration text has no place for it.
  DropCounts drops() const;
  void setMtu(size_t mtu);  // the inner interface's MTU, which caps padding (kDefaultMtu until set)
  ~Device();

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  Device(std::function<void(std::span<const uint8_t>)> deliver, platform::Waker wake, platform::Poller poller);
  static Now now();
  template <class C>
  Status setFrom(const C& config);
  Status startThread();
  void stopThread();
  Status rebindLocked();
  void sendKeepalives(const std::vector<Key>& peers);
  void run(std::stop_token stop);
  void runHandshakes();
  void handleHandshake(const HandshakeQueue::Item& item, bool underLoad);
  void receiveFrom(int fd);
  void deliverAll(const Outbox& out);
  void wakeIo();
  void flushSendQueue();

  // Lock order: lifeMu_, then sendMu_, then coreMu_; handshakeMu_ is taken
  // with none other held. The I/O thread and the handshake worker take only
  // coreMu_ and handshakeMu_, and never hold one while sending or delivering.
  std::mutex lifeMu_;          // up, close, set: the sockets and the thread
  std::mutex sendMu_;          // the send path's outbox and sender; swapping the sockets
  mutable std::mutex coreMu_;  // the core, the settings and the drop counts

  std::function<void(std::span<const uint8_t>)> deliver_;
  Core core_;
  DeviceSettings settings_;
  DropCounts drops_;
  UdpSockets sockets_;
  std::atomic<uint16_t> boundPort_{0};
  std::atomic<bool> up_{false};
  bool closed_ = false;
  platform::Waker wake_;     // ends the I/O thread's wait
  platform::Poller poller_;  // the wake event and the sockets of the moment
  std::jthread thread_;
  size_t bulkRead_ = 0;  // the I/O thread's last wake-up read this many datagrams of a bulk transfer

  // Datagrams of the send path wait here for the I/O thread, which sends
  // them a batch per system call; a full batch is sent by the caller.
  Outbox sendOut_;
  BatchSender sendSender_;
  // The I/O thread's own.
  Outbox flushOut_;
  Outbox ioOut_;
  BatchSender ioSender_;
  BatchReceiver receiver_;

  // Handshake messages from the I/O thread to the handshake worker, which alone does their Diffie-Hellman
  // work. handshakeMu_ guards the queue and the stop flag.
  std::mutex handshakeMu_;
  std::condition_variable handshakeReady_;
  HandshakeQueue handshakes_;
  bool handshakesStop_ = false;
  std::thread handshakeThread_;
  bool underLoad_ = false;  // for the message the worker hands the core; guarded by coreMu_
  Outbox handshakeOut_;
  BatchSender handshakeSender_;
};

}  // namespace lumaq::wg
