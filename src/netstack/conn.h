#pragma once
// One TCP connection of the stack relayed to a local stream socket pair: the application holds one end, the
// relay services the other. Bytes go to lwIP only as far as the connection's share of its interface's send
// budget allows, and the receive window is credited only with bytes that are in the socket, so a slow reader
// closes the TCP window instead of losing data. Shutting the application's sending side sends FIN; the
// peer's FIN gives the application EOF. When the peer resets, the application still gets every byte that
// arrived, then ECONNRESET; a closed interface ends the relay end the same way.
//
// An AF_UNIX stream socket has no abortive close (SO_LINGER does nothing); the reader sees ECONNRESET when the
// other end is closed with bytes it had not read. So the relay keeps the last byte the application sent
// unread in its end (after passing it on), consumes it only to end cleanly, and leaves it there to reset.
// A connection on which the application has sent nothing yet can only end with EOF.
//
// Everything except awaitOpen runs with the core lock held (see stack.h), lwIP's callbacks included.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "netstack/lwip_c.h"
#include "netstack/cubic.h"
#include "netstack/delivered.h"
#include "netstack/pacer.h"
#include "netstack/growing_window.h"
#include "netstack/sack.h"
#include "platform/socket.h"
#include "lwip/tcp.h"

namespace lumaq::netstack {

struct Vif;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // The relay's end and the application's of a new connection. Made without the core lock: a dial that waits in
  // the kernel while holding it would hold up every other connection, and the tunnel's inbound packets.
  static Result<std::pair<Fd, Fd>> socketPair();
  // Starts connecting through the interface to addr:port over `ends` (see socketPair); awaitOpen gives the outcome.
  static Result<std::shared_ptr<Conn>> connectLocked(Vif& vif, std::pair<Fd, Fd> ends, const ip4_addr_t& addr,
                                                     uint16_t port);
  // Takes over a connection that a listener on the interface accepted; returns the application's end.
  static Result<Fd> adoptLocked(Vif& vif, tcp_pcb* pcb);

  Conn(std::shared_ptr<Vif> vif, uint64_t id, Fd relay, Fd app);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  uint64_t id() const { return id_; }

  // Waits, without the core lock, until the connection is open (returns the application's end), fails, or
  // the context ends (the attempt is then abandoned).
  Result<Fd> awaitOpen(const Context& ctx);
  // The relay socket reported readiness (platform::Ready flags).
  void onSocketLocked(uint32_t events);
  // Resets the connection and closes the relay end; a dial still waiting fails with `why`.
  void endLocked(const Error& why);
  // The burst that held back received bytes or acknowledged sent ones has ended (see Stack::holdingLocked).
  void releaseLocked();
  // After a burst of inbound packets: lwIP resends only the first segment a loss left unacknowledged, and leaves
  // fast recovery at the first ACK of new data, so when more than one segment of a window was lost the next
  // would wait for the retransmission timer. This resends, once each, the segments the peer's SACK blocks show
  // lost, and the one a partial ACK shows missing (as NewReno does).
  void recoverLocked();
  // Brought back by the relay thread after its pacing held it back (see paceLocked) or while it gathers received
  // bytes (see gatheringLocked).
  void pacedLocked();
  // Whether the segment's ends are this connection's (`ours`: the local end is the source).
  bool endsAtLocked(const SegmentEnds& ends, bool ours) const;
  // The peer's SYN-ACK permitted SACK.
  void permitSackLocked() { peerSacks_ = true; }
  // An ACK from the peer, not yet seen by lwIP, reports holding these blocks.
  void sackedLocked(std::span<const SackBlock> blocks);
  // What lwIP holds out of order, as SACK blocks for an ACK (see sack.h); none unless the peer permitted SACK.
  HeldRanges heldOutOfOrderLocked() const;

 private:
  // lwIP's callbacks; arg is the Conn.
  static err_t connected(void* arg, tcp_pcb* pcb, err_t err);
  static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t sent(void* arg, tcp_pcb* pcb, u16_t len);
  static err_t polled(void* arg, tcp_pcb* pcb);
  static void failed(void* arg, err_t err);

  void attachLocked(tcp_pcb* pcb);
  tcp_pcb* detachLocked();
  void holdBackLocked();  // until the burst ends
  void tuneWindowLocked();
  // The send budget's counterparts of creditLocked's timing and tuneWindowLocked.
  void timeSendEdgeLocked();
  void timeSendEdgeFromLocked(u32_t edge);
  void tuneSendBudgetLocked();
  Status openLocked();
  void openWindowLocked(GrowingWindow::Duration handshake);
  // Moves everything that can move now and takes the next step of closing; every event ends here.
  void advanceLocked();
  bool gatheringLocked() const;
  void flushToAppLocked();
  void dropWrittenLocked(size_t bytes);
  void pumpToNetLocked();
  void paceLocked();
  // Whether the peer's SACK blocks show the first unacknowledged segment lost.
  bool lostFirstLocked() const;
  // Whether the peer's SACK blocks show the latest resends lost again.
  bool resendsLostLocked() const;
  void keepRecoveringLocked();
  void growWindowLocked(u16_t acked);
  void countDeliveredLocked();
  // The slow-start threshold a loss leaves, with lwIP's (half the window) given.
  tcpwnd_size_t reducedLocked(tcpwnd_size_t halved);
  void resendLostLocked();
  // At most `room` bytes the application sent that have not gone on yet; empty at its EOF; the system error
  // otherwise (EAGAIN when there is nothing new).
  platform::SysResult<std::span<const uint8_t>> readFromAppLocked(size_t room);
  size_t writeToNetLocked(const uint8_t* data, size_t len);
  err_t writeUncountedLocked(const uint8_t* data, u16_t len);
  // Bytes handed to lwIP and not yet acknowledged (needs the pcb).
  size_t queuedLocked() const;
  // The connection's share of its send budget, and how many more bytes lwIP may be given now (need the pcb); see
  // kSendBudget.
  size_t sendShareLocked() const;
  size_t sendWindowLocked() const;
  size_t sendRoomLocked() const;
  // Counts the connection among its interface's senders, or no longer.
  void countSenderLocked(bool sending);
  void creditLocked(size_t bytes);
  void closeTcpLocked();
  void resetLocked();
  // Ends the relay end: cleanly (EOF after the data) or as a reset.
  void finishLocked(bool clean = false);
  void settle(Error err);

  std::shared_ptr<Vif> vif_;  // kept alive for a dial that returns after its interface was dropped
  const uint64_t id_;
  Fd relay_;
  Fd app_;  // until handed out by awaitOpen or adoptLocked
  tcp_pcb* pcb_ = nullptr;
  tcp_pcb* aborted_ = nullptr;  // the pcb this Conn aborted, so a callback on it returns ERR_ABRT

  // Received, not yet in the socket (and not yet credited to the window): the chains as lwIP handed them
  // over, each within the 16-bit lengths of a pbuf chain while together they may pass 64 KiB.
  std::deque<pbuf*> toApp_;
  // The receive window when nothing is held back (see openWindowLocked), and how it grows.
  tcpwnd_size_t window_ = 0;
  GrowingWindow tuning_{kReceiveInitial, kReceiveMost, GrowingWindow::Duration::zero()};
  std::chrono::steady_clock::time_point dialedAt_{};  // when a dial sent its SYN
  // A sequence number being waited for, and since when: the time it takes to get there tunes a window.
  struct TimedEdge {
    u32_t seq = 0;
    std::chrono::steady_clock::time_point since{};
  };
  std::optional<TimedEdge> receiveEdge_;  // until the sender reaches it
  // What it may have in lwIP's send queue (see kSendBudget), and the time until the bytes queued up to
  // `sendEdge_` are acknowledged.
  GrowingWindow sendBudget_;
  std::optional<TimedEdge> sendEdge_;
  Pacer pacer_;
  // Since when it is listed with the stack for the relay thread's next pacing tick.
  std::optional<Pacer::Clock::time_point> paceAskedAt_;
  Cubic cubic_;
  Delivered delivered_;  // what its rounds delivered: the least a loss leaves of a paced connection's window
  // Received bytes gather (see kGatherBytes) until the relay thread's next tick, which then sends them on.
  enum class Gather : uint8_t { No, Awaited, Due };
  Gather gather_ = Gather::No;
  std::vector<uint8_t> toNet_;  // read from the socket, not yet taken by tcp_write
  size_t toNetOff_ = 0;
  bool readable_ = true;  // edge-triggered readiness not yet used up
  bool writable_ = true;
  // The poller reports the relay's writability (see platform::Trigger::Edge).
  bool writesWatched_ = true;
  bool keptByte_ = false;  // the last byte the application sent is still unread in the relay end, already passed on
  // How far the connection has closed. Each direction closes on its own, in order (a connection may stay half
  // closed); an application that is gone, or a failure, cuts both short.
  struct Closing {
    enum class Out : uint8_t {
      Open,
      AppShut,  // the relay end's read side is shut (the application shut its sending side)
      AppEof,   // ... and everything it sent before has gone on
      FinSent,  // ... and so has our FIN, or none is needed as nobody reads any more
    };
    enum class In : uint8_t {
      Open,
      PeerFin,   // the peer sent FIN
      EofGiven,  // ... and the relay end is shut for writing
    };
    Out out = Out::Open;
    In in = In::Open;
    bool appGone = false;    // the application closed its end: nothing it is sent will be read
    bool peerReset = false;  // the connection failed: what arrived is handed over, then the relay end resets
    bool ended = false;      // the relay end is closed and the connection dropped from its interface

    // Steps are never taken back: a late report of an earlier one changes nothing.
    void reach(Out step) { out = std::max(out, step); }
    void reach(In step) { in = std::max(in, step); }
  };
  Closing closing_;
  bool heldBack_ = false;  // listed with the stack until the burst ends
  // Bytes of the held-back burst that no ACK has covered yet; more than one full segment's worth, or a short one,
  // and the ACK cannot wait.
  enum class AckOwed : uint8_t { No, Delayed, Now };
  AckOwed ackOwed_ = AckOwed::No;
  bool sending_ = false;    // counted in the interface's senders
  bool peerSacks_ = false;  // our SYN offered SACK, and the peer's SYN-ACK permitted it
  // Fast recovery as it is kept here (see recoverLocked), with the peer's SACK blocks that show a loss.
  struct Recovery {
    bool on = false;          // lwIP went into fast recovery and not everything sent before has been acked
    u32_t to = 0;             // ... which is everything before this
    u32_t resentTo = 0;       // ... and what lies before this has been resent since
    u32_t resendMark = 0;     // ... what had been sent when the latest of them went
    bool partialAck = false;  // ... and an ACK of part of it came in the burst
    Scoreboard sacked;        // what the peer reported holding past the cumulative ACK

    // The segment at the cumulative ACK has just gone again, with everything before `sendNext` sent.
    void resentFirst(u32_t lastAck, u32_t sendNext) {
      resentTo = lastAck + 1;
      resendMark = sendNext;
    }
    void enter(u32_t lastAck, u32_t sendNext) {
      on = true;
      to = sendNext;
      resentFirst(lastAck, sendNext);
    }
    void leave() {
      on = false;
      partialAck = false;
      sacked.clear();
    }
  };
  Recovery recovery_;

  // The dial's outcome, handed from lwIP's side to awaitOpen.
  std::mutex waitMu_;
  std::condition_variable waitCv_;
  bool settled_ = false;  // guarded by waitMu_
  Error dialError_;       // guarded by waitMu_; empty text on success
};

}  // namespace lumaq::netstack
