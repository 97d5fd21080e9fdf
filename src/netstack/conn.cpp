#include "netstack/conn.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "lwip/priv/tcp_priv.h"
#include "netstack/pcb_fields.h"
#include "netstack/stack.h"
#include "netstack/vif.h"
#include "netstack/window_scale.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace lumaq::netstack {

namespace {

constexpr int kSocketBuffer = 1 << 20;  // asked for both ends; the kernel caps it at its wmem_max
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxIov = 64;
constexpr size_t kMaxU16 = 0xffff;  // tcp_write and pbuf_free_header take 16-bit lengths
// An opened window is announced at once (not only with the next ACK) from this much on, as tcp_recved does.
constexpr u32_t kWindowUpdate = TCP_WND_UPDATE_THRESHOLD;
// The time the sender takes to reach an edge of the window is taken only for an edge announced nearly a whole
// window ahead: all but a kTimedShare-th of it (see growing_window.h).
constexpr u32_t kTimedShare = 8;
constexpr u8_t kPollInterval = 2;  // lwIP's coarse timer ticks (half a second each): a retry for stalls
// The connections of an interface share kSendBudget (growing_window.h): a connection that sends alone may use
// all of it (lwIP's own send buffer is 64 KiB), and however many send, each may have enough in flight for three
// duplicate ACKs to bring a fast retransmit. Over a far node, whose path holds more than the queues on the way
// and whose connections are paced, a connection's budget grows as the receive window does, up to kSendMost.
// Over a short path it stays: a node's socket holds no more than the budget, and a connection unpaced there
// would overrun it.
constexpr size_t kMinSendSegments = 4;
// The first round trip carries ten segments (RFC 6928), where lwIP would send some three: a request's body or the
// start of an upload over a far node takes a round trip less.
constexpr tcpwnd_size_t kInitialSegments = 10;
// The bytes of a bulk transfer gather before they go to the socket, up to this much (and a quarter of the
// window at most, so that the peer is never held back by them): each write wakes the reader, and the writer and
// the reader contend for the socket's lock, which in a bulk transfer costs more than the copying. The end of one
// of the peer's writes (a pushed or a short segment), its FIN, or the relay thread's next tick sends them on.
constexpr size_t kGatherBytes = 64 * 1024;
constexpr size_t kGatherWindowShare = 4;

// A loss on a far path whose recent rounds delivered all but a kQueueShareDen-th of the window within the shortest
// round trip shows no queue that a smaller window would drain (see delivered.h).
constexpr tcpwnd_size_t kQueueShareDen = 8;

// A segment is lost once the peer holds this many segments' worth above it (three duplicate ACKs' worth).
constexpr u32_t kLostAfterSegments = 3;

// Read from the relay socket; one buffer serves every connection since all run under the core lock.
std::array<uint8_t, kReadChunk> scratch;

Error lwipError(err_t err) {
  switch (err) {
    case ERR_MEM:
    case ERR_BUF:
      return Error("out of memory");
    case ERR_RTE:
      return Error("no route to host");
    case ERR_USE:
    case ERR_ISCONN:
      return Error("address in use");
    case ERR_RST:
      return Error("connection refused");
    case ERR_ABRT:
      return Error("connection timed out");
    default:
      return Error(fmt::format("network error {}", int(err)));
  }
}

}  // namespace

Result<std::pair<Fd, Fd>> Conn::socketPair() {
  auto pair = platform::streamPair(kSocketBuffer);
  if (!pair) return fail(wrap("socket pair", sysError(pair.error())));
  auto& [relay, app] = *pair;
  if (auto ec = platform::setNonBlocking(relay.get())) return fail(wrap("socket pair", sysError(ec)));
  return std::pair(std::move(relay), std::move(app));
}

Conn::Conn(std::shared_ptr<Vif> vif, uint64_t id, Fd relay, Fd app)
    : vif_(std::move(vif)),
      id_(id),
      relay_(std::move(relay)),
      app_(std::move(app)),
      sendBudget_(kSendBudget, kSendBudget, GrowingWindow::Duration::zero()) {}

Result<std::shared_ptr<Conn>> Conn::connectLocked(Vif& vif, std::pair<Fd, Fd> ends, const ip4_addr_t& addr,
                                                  uint16_t port) {
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) return fail("out of memory");
  auto conn = std::make_shared<Conn>(vif.shared_from_this(), Stack::get().nextIdLocked(), std::move(ends.first),
                                     std::move(ends.second));
  conn->attachLocked(pcb);
  ip_addr_t local;
  ip_addr_t remote;
  ip_addr_copy_from_ip4(local, vif.addr);
  ip_addr_copy_from_ip4(remote, addr);
  // Bound to its netif, the connection leaves through this interface whatever the other interfaces' routes.
  tcp_bind_netif(pcb, &vif.nif);
  err_t err = tcp_bind(pcb, &local, 0);
  // lwIP resends a lost SYN after a fixed 3 s, the most of a dial's time limit;
  // a healthy tunnel answers within milliseconds, so it resends after one.
  constexpr int kSynResendMs = 1000;
  pcb::setRetransmitTicks(pcb, kSynResendMs / TCP_SLOW_INTERVAL);
  conn->dialedAt_ = std::chrono::steady_clock::now();
  if (err == ERR_OK) err = tcp_connect(pcb, &remote, port, connected);
  if (err != ERR_OK) {
    tcp_abort(conn->detachLocked());
    return fail(lwipError(err));
  }
  vif.conns.emplace(conn->id(), conn);
  return conn;
}

Result<Fd> Conn::adoptLocked(Vif& vif, tcp_pcb* pcb) {
  auto pair = socketPair();
  if (!pair) return fail(pair.error());
  auto conn = std::make_shared<Conn>(vif.shared_from_this(), Stack::get().nextIdLocked(), std::move(pair->first),
                                     std::move(pair->second));
  conn->attachLocked(pcb);
  if (auto ok = conn->openLocked(); !ok) {
    conn->detachLocked();
    return fail(ok.error());
  }
  vif.conns.emplace(conn->id(), conn);
  return std::move(conn->app_);
}

void Conn::attachLocked(tcp_pcb* pcb) {
  pcb_ = pcb;
  tcp_arg(pcb, this);
  tcp_recv(pcb, received);
  tcp_sent(pcb, sent);
  tcp_err(pcb, failed);
  tcp_poll(pcb, polled, kPollInterval);
  tcp_nagle_disable(pcb);  // the relay already hands over whole reads; waiting for ACKs only adds latency
}

tcp_pcb* Conn::detachLocked() {
  tcp_pcb* pcb = pcb_;
  pcb_ = nullptr;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  tcp_poll(pcb, nullptr, 0);
  return pcb;
}

Status Conn::openLocked() {
  if (auto ok = Stack::get().watchLocked(shared_from_this(), relay_.get()); !ok) return ok;
  // A dial's handshake has just ended here: its round trip is the windows' measure, unless the SYN was resent.
  GrowingWindow::Duration handshake{};
  if (dialedAt_ != std::chrono::steady_clock::time_point{} && pcb::resends(pcb_) == 0)
    handshake = std::chrono::steady_clock::now() - dialedAt_;
  openWindowLocked(handshake);
  // Nothing is queued yet; sendRoomLocked keeps the connection within its share of kSendBudget.
  pcb::growSendBuffer(pcb_, kSendBudget - TCP_SND_BUF);
  pcb::setSsthresh(pcb_, kSendBudget);  // lwIP's is its own send buffer
  pcb::setCwnd(pcb_, std::max<tcpwnd_size_t>(pcb::cwnd(pcb_), kInitialSegments * pcb::mss(pcb_)));
  pacer_ = Pacer(handshake, vif_->pacedFrom);
  delivered_ = Delivered(handshake);
  const auto growsOver = pacer_.on() ? handshake : GrowingWindow::Duration::zero();
  sendBudget_ = GrowingWindow(kSendBudget, kSendMost, growsOver);
  settle(Error());
  return {};
}

// lwIP was built with a 64 KiB window (TCP_WND), which holds a download over a tunnel with a round trip of a
// millisecond to some 50 MB/s. Our SYN offered the shift kReceiveScale (see window_scale.h); when the peer
// agreed to scaling, lwIP now uses its own shift, and no scaled window has been sent yet: the handshake's
// last ACK (of a dial) goes out after this callback, the SYN's window is never scaled. Nothing has been
// received yet, so the window grows by the difference to kReceiveInitial; creditLocked then keeps
// it there (tcp_recved would cut it back to TCP_WND), or further out once it has grown.
void Conn::openWindowLocked(GrowingWindow::Duration handshake) {
  window_ = TCP_WND_MAX(pcb_);
  if (!tcp_is_flag_set(pcb_, TF_WND_SCALE)) return;
  pcb::setReceiveScale(pcb_, kReceiveScale);
  pcb::setReceiveWindow(pcb_, pcb::receiveWindow(pcb_) + kReceiveInitial - window_);
  window_ = kReceiveInitial;
  tuning_ = GrowingWindow(kReceiveInitial, kReceiveMost, handshake);
  tcp_update_rcv_ann_wnd(pcb_);
}

Result<Fd> Conn::awaitOpen(const Context& ctx) {
  {
    // Made before the lock is taken: on an ended context it runs at once.
    OnCancel wake(ctx.token(), [this] {
      std::lock_guard lock(waitMu_);
      waitCv_.notify_all();
    });
    std::unique_lock lock(waitMu_);
    auto done = [this, &ctx] { return settled_ || ctx.canceled(); };
    if (auto deadline = ctx.deadline()) {
      waitCv_.wait_until(lock, *deadline, done);
    } else {
      waitCv_.wait(lock, done);
    }
  }
  CoreLock core;
  {
    std::lock_guard lock(waitMu_);
    if (settled_ && !dialError_.text().empty()) return fail(dialError_);
    if (settled_) return std::move(app_);
  }
  Error why = ctx.err();
  endLocked(why);
  return fail(why);
}

void Conn::settle(Error err) {
  {
    std::lock_guard lock(waitMu_);
    if (settled_) return;
    settled_ = true;
    dialError_ = std::move(err);
  }
  waitCv_.notify_all();
}

err_t Conn::connected(void* arg, tcp_pcb* pcb, err_t) {
  auto conn = static_cast<Conn*>(arg)->shared_from_this();
  if (auto ok = conn->openLocked(); !ok) {
    conn->settle(ok.error());
    conn->resetLocked();
    return ERR_ABRT;
  }
  conn->advanceLocked();
  return conn->aborted_ == pcb ? ERR_ABRT : ERR_OK;
}

err_t Conn::received(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto conn = static_cast<Conn*>(arg)->shared_from_this();
  if (p == nullptr) {
    conn->closing_.reach(Closing::In::PeerFin);
  } else if (conn->closing_.appGone) {
    // Like a closed socket that gets data: the peer learns by a reset that nobody reads.
    pbuf_free(p);
    conn->resetLocked();
    return ERR_ABRT;
  } else if (p->tot_len == 0) {
    pbuf_free(p);
  } else {
    conn->toApp_.push_back(p);
    Stack& stack = Stack::get();
    if (stack.holdingLocked()) {
      // One ACK for the burst's segments, sent when it ends (releaseLocked) with the window they leave:
      // lwIP would ack every second one on its own, each a datagram to seal and send.
      // A lone full segment may wait, as lwIP's delayed ACK would, for the next one; lwIP has turned an
      // ACK delayed before into one due now.
      const bool due =
          conn->ackOwed_ != AckOwed::No || tcp_is_flag_set(pcb, TF_ACK_NOW) || p->tot_len % pcb::mss(pcb) != 0;
      conn->ackOwed_ = due ? AckOwed::Now : AckOwed::Delayed;
      tcp_clear_flags(pcb, TF_ACK_DELAY | TF_ACK_NOW);
      conn->holdBackLocked();
      return ERR_OK;
    }
    // A segment shorter than a full one ends what the peer had to send for now; its ACK is not
    // delayed, or a peer holding its next small write back for it (Nagle) stalls a whole timer tick.
    if (p->tot_len % pcb::mss(pcb) != 0) tcp_ack_now(pcb);
  }
  conn->advanceLocked();
  return conn->aborted_ == pcb ? ERR_ABRT : ERR_OK;
}

// Within a burst the room that each ACK opens is filled once, when the burst ends: one read from the relay
// socket and one tcp_output for all of the burst's ACKs instead of one each (what they send leaves together
// then in any case).
err_t Conn::sent(void* arg, tcp_pcb* pcb, u16_t len) {
  auto conn = static_cast<Conn*>(arg)->shared_from_this();
  conn->keepRecoveringLocked();
  if (len > 0) conn->countDeliveredLocked();
  conn->growWindowLocked(len);
  conn->tuneSendBudgetLocked();
  if (Stack::get().holdingLocked()) {
    conn->holdBackLocked();
    return ERR_OK;
  }
  conn->advanceLocked();
  return conn->aborted_ == pcb ? ERR_ABRT : ERR_OK;
}

err_t Conn::polled(void* arg, tcp_pcb* pcb) { return sent(arg, pcb, 0); }

void Conn::holdBackLocked() {
  if (heldBack_) return;
  heldBack_ = true;
  Stack::get().holdBackLocked(shared_from_this());
}

// lwIP has already freed the pcb.
void Conn::failed(void* arg, err_t err) {
  auto conn = static_cast<Conn*>(arg)->shared_from_this();
  conn->pcb_ = nullptr;
  conn->settle(lwipError(err));
  if (err == ERR_CLSD) {
    conn->closing_.reach(Closing::In::PeerFin);  // both FINs went through; only the hand-over to the socket is left
  } else {
    conn->closing_.peerReset = true;
  }
  conn->advanceLocked();
}

void Conn::onSocketLocked(uint32_t events) {
  auto keep = shared_from_this();
  using namespace platform;
  if (events & (kReadable | kPeerShut | kHangup | kFailed)) readable_ = true;
  if (events & (kPeerShut | kHangup)) closing_.reach(Closing::Out::AppShut);
  // Left watched (should that fail), the socket only costs a wake-up for each read of the application's.
  if ((events & kWritable) && writesWatched_) writesWatched_ = !Stack::get().watchWritesLocked(id_, false);
  if (events & (kWritable | kHangup | kFailed)) writable_ = true;
  // Both directions of the relay end are shut while ours is still open: the application closed its end.
  if ((events & kHangup) && closing_.in != Closing::In::EofGiven) closing_.appGone = true;
  advanceLocked();
}

void Conn::endLocked(const Error& why) {
  auto keep = shared_from_this();
  settle(why);
  resetLocked();
}

// The owed ACK leaves with whatever advanceLocked sends, or on its own after it.
void Conn::releaseLocked() {
  heldBack_ = false;
  if (ackOwed_ != AckOwed::No && pcb_ != nullptr) {
    tcp_set_flags(pcb_, ackOwed_ == AckOwed::Now ? TF_ACK_NOW : TF_ACK_DELAY);
  }
  ackOwed_ = AckOwed::No;
  advanceLocked();
  if (pcb_ != nullptr && tcp_is_flag_set(pcb_, TF_ACK_NOW)) tcp_output(pcb_);
}

void Conn::advanceLocked() {
  if (closing_.ended) return;
  if (closing_.appGone && !toApp_.empty()) return resetLocked();
  flushToAppLocked();
  if (closing_.ended) return;
  pumpToNetLocked();
  if (closing_.ended) return;
  if (pcb_ != nullptr && closing_.out == Closing::Out::AppEof) {
    closing_.reach(Closing::Out::FinSent);
    if (!closing_.appGone) {
      err_t err = tcp_shutdown(pcb_, 0, 1);
      if (err != ERR_OK) return resetLocked();
    }
  }
  // Once both sides have sent FIN (or nobody reads any more), lwIP finishes the connection on its own.
  const bool finSent = closing_.out == Closing::Out::FinSent;
  if (pcb_ != nullptr && finSent && (closing_.in >= Closing::In::PeerFin || closing_.appGone)) closeTcpLocked();
  if (toApp_.empty() && closing_.in == Closing::In::PeerFin && !closing_.appGone) {
    platform::shutdownSocket(relay_.get(), platform::Shut::Write);
    closing_.reach(Closing::In::EofGiven);
  }
  if (closing_.peerReset && (toApp_.empty() || closing_.appGone)) return finishLocked();
  const bool appEof = closing_.out >= Closing::Out::AppEof;
  const bool eofGiven = closing_.in == Closing::In::EofGiven;
  if (pcb_ == nullptr && appEof && toApp_.empty() && (eofGiven || closing_.appGone)) return finishLocked(true);
  countSenderLocked(pcb_ != nullptr && (queuedLocked() > 0 || !toNet_.empty()));
}

void Conn::recoverLocked() {
  if (pcb_ == nullptr || !sending_) return;
  if (tcp_is_flag_set(pcb_, TF_RTO)) {
    // The retransmission timer took over: lwIP resends everything from the cumulative ACK in slow start.
    if (recovery_.on) recovery_.leave();
    return;
  }
  countDeliveredLocked();
  if (!recovery_.on) {
    if (pcb::firstUnacked(pcb_) == nullptr) return;
    if (!tcp_is_flag_set(pcb_, TF_INFR) && lostFirstLocked()) tcp_rexmit_fast(pcb_);
    if (!tcp_is_flag_set(pcb_, TF_INFR)) return;
    // lwIP has just resent the segment at the cumulative ACK, and halved the smaller of its window and the
    // peer's; CUBIC keeps more of it.
    pcb::setSsthresh(pcb_, reducedLocked(pcb::ssthresh(pcb_)));
    recovery_.enter(pcb::lastAck(pcb_), pcb::sendNext(pcb_));
  } else if (!TCP_SEQ_LT(pcb::lastAck(pcb_), recovery_.to) || pcb::firstUnacked(pcb_) == nullptr) {
    recovery_.leave();
    return;
  } else if (std::exchange(recovery_.partialAck, false) &&
             !TCP_SEQ_LT(pcb::sentStart(pcb::firstUnacked(pcb_)), recovery_.resentTo)) {
    // The segment a partial ACK shows missing, not resent yet, goes out at once.
    if (tcp_rexmit(pcb_) == ERR_OK) {
      recovery_.resentFirst(pcb::lastAck(pcb_), pcb::sendNext(pcb_));
    }
  }
  if (resendsLostLocked()) recovery_.resentTo = pcb::lastAck(pcb_);
  resendLostLocked();
  // What the peer holds has left the network: only the rest counts against the window (RFC 6675's pipe), so
  // new data keeps flowing while the holes are mended.
  pcb::setCwnd(pcb_, pcb::ssthresh(pcb_) + recovery_.sacked.heldFrom(pcb::lastAck(pcb_)));
  pumpToNetLocked();
  if (pcb_ != nullptr) tcp_output(pcb_);
}

// lwIP counts an ACK as a duplicate only while the peer's window edge stays put, and a receiver whose buffer
// grows moves it with every ACK: a burst of losses in slow start would wait for the retransmission timer. The
// peer's SACK blocks show the loss as three duplicate ACKs would.
bool Conn::lostFirstLocked() const {
  const tcp_seg* first = pcb::firstUnacked(pcb_);
  return !recovery_.sacked.empty() &&
         recovery_.sacked.lost(pcb::sentStart(first), pcb::sentEnd(first), kLostAfterSegments * pcb::mss(pcb_));
}

// The peer holds what was sent after the last resends, three segments' worth (as for a first loss), or all of it
// where no window has room for more: those of them still missing were lost again. A window that is full (the
// peer's, lwIP's, or the connection's share with nothing left unsent) stays so until the holes are mended, and
// nothing more would come to be held: it would wait for the retransmission timer.
bool Conn::resendsLostLocked() const {
  const u32_t mark = recovery_.resendMark, held = recovery_.sacked.heldFrom(mark);
  if (held >= kLostAfterSegments * pcb::mss(pcb_)) return true;
  const u32_t sendNext = pcb::sendNext(pcb_);
  size_t room = std::min<size_t>(pcb::peerWindow(pcb_), pcb::cwnd(pcb_));
  if (pcb::bufferedEnd(pcb_) == sendNext) room = std::min(room, sendWindowLocked());
  const bool full = sendNext - pcb::lastAck(pcb_) + pcb::mss(pcb_) > room;
  return full && TCP_SEQ_LT(mark, sendNext) && held >= sendNext - mark;
}

// lwIP leaves fast recovery at the first ACK of new data, a partial one included, cwnd at its ssthresh, and
// the next three duplicate ACKs would start another: a hole resent already would go again, and the window be
// halved again. It stays in until everything sent before the loss is acknowledged.
void Conn::keepRecoveringLocked() {
  if (!recovery_.on || !TCP_SEQ_LT(pcb::lastAck(pcb_), recovery_.to)) return;
  tcp_set_flags(pcb_, TF_INFR);
  recovery_.partialAck = true;
}

// Past slow start and out of recovery, the window grows as CUBIC has it, where that is faster than lwIP's
// one segment a round trip.
void Conn::growWindowLocked(u16_t acked) {
  if (acked == 0 || recovery_.on || tcp_is_flag_set(pcb_, TF_INFR | TF_RTO)) return;
  if (pcb::cwnd(pcb_) < pcb::ssthresh(pcb_)) return cubic_.restart();
  const auto now = std::chrono::steady_clock::now();
  const tcpwnd_size_t cwnd = pcb::cwnd(pcb_);
  pcb::setCwnd(pcb_, std::max(cwnd, cubic_.grown(now, cwnd, acked, pacer_.shortest(), pcb::mss(pcb_))));
}

void Conn::countDeliveredLocked() {
  delivered_.update(std::chrono::steady_clock::now(), pcb::lastAck(pcb_), recovery_.sacked.heldFrom(pcb::lastAck(pcb_)),
                    pcb::sendNext(pcb_));
}

// Over a far node, no less than the recent rounds delivered (see delivered.h), never more than the window was;
// and where they delivered nearly all of it, the loss says nothing of a queue: CUBIC's curve goes on as if there
// had been none.
tcpwnd_size_t Conn::reducedLocked(tcpwnd_size_t halved) {
  const tcpwnd_size_t window = 2 * halved;
  const tcpwnd_size_t delivered = std::min<tcpwnd_size_t>(window, delivered_.window(std::chrono::steady_clock::now()));
  if (pacer_.on() && delivered >= window / kQueueShareDen * (kQueueShareDen - 1)) return window;
  const tcpwnd_size_t cubic = cubic_.reduced(window, pcb::mss(pcb_));
  if (!pacer_.on()) return cubic;
  return std::max(cubic, delivered);
}

void Conn::sackedLocked(std::span<const SackBlock> blocks) {
  // Only a dial's SYN offered SACK: on a connection that was accepted the peer was not to send blocks.
  if (pcb_ == nullptr || dialedAt_ == std::chrono::steady_clock::time_point{} || !sending_) return;
  recovery_.sacked.add(blocks, pcb::lastAck(pcb_), pcb::sendNext(pcb_));
}

// Moves every segment not resent yet that the scoreboard shows lost back to the unsent queue, in order, as
// tcp_rexmit does for the first, and lets them out: they left the network, so resending them adds nothing to
// what is in flight, and lwIP's window, counted from the cumulative ACK, is widened as far as they reach.
void Conn::resendLostLocked() {
  if (recovery_.sacked.empty()) return;
  const u32_t heldPast = kLostAfterSegments * pcb::mss(pcb_);
  u32_t reach = 0;
  tcp_seg** link = pcb::unackedLink(pcb_);
  while (tcp_seg* seg = *link) {
    const u32_t start = pcb::sentStart(seg), end = pcb::sentEnd(seg);
    if (TCP_SEQ_LT(start, recovery_.resentTo) || !recovery_.sacked.lost(start, end, heldPast) ||
        pcb::payloadShared(seg)) {
      link = pcb::nextLink(seg);
      continue;
    }
    pcb::moveToUnsent(pcb_, link);
    recovery_.resentTo = end;
    reach = end - pcb::lastAck(pcb_);
  }
  if (reach == 0) return;
  recovery_.resendMark = pcb::sendNext(pcb_);
  pcb::stopRoundTripTiming(pcb_);  // no round trip is timed on a resent segment
  const tcpwnd_size_t cwnd = pcb::cwnd(pcb_);
  if (cwnd < reach) pcb::setCwnd(pcb_, reach);
  tcp_output(pcb_);
  pcb::setCwnd(pcb_, cwnd);
}

bool Conn::endsAtLocked(const SegmentEnds& ends, bool ours) const {
  if (pcb_ == nullptr) return false;
  const uint16_t local = ours ? ends.sourcePort : ends.destinationPort;
  const uint16_t remote = ours ? ends.destinationPort : ends.sourcePort;
  const auto& remoteAddr = ours ? ends.destination : ends.source;
  return pcb::localPort(pcb_) == local && pcb::remotePort(pcb_) == remote &&
         std::memcmp(&pcb::remoteAddr(pcb_)->addr, remoteAddr.data(), remoteAddr.size()) == 0;
}

HeldRanges Conn::heldOutOfOrderLocked() const {
  HeldRanges held;
  if (!peerSacks_ || pcb_ == nullptr) return held;
  for (const tcp_seg* seg = pcb::firstOutOfOrder(pcb_); seg != nullptr; seg = pcb::next(seg))
    held.add(pcb::receivedStart(seg), pcb::receivedEnd(seg));
  return held;
}

size_t Conn::queuedLocked() const { return pcb::bufferedEnd(pcb_) - pcb::lastAck(pcb_); }

void Conn::countSenderLocked(bool sending) {
  if (sending == sending_) return;
  sending_ = sending;
  if (sending) {
    ++vif_->senders;
  } else {
    --vif_->senders;
  }
}

size_t Conn::sendShareLocked() const {
  const size_t senders = vif_->senders + (sending_ ? 0 : 1);
  return std::max(sendBudget_.bytes() / senders, kMinSendSegments * pcb::mss(pcb_));
}

// What it may have queued: its share, and where it is paced no more than lwIP's window lets out, so that what
// it sends leaves at the pacer's rate and not in a burst whenever ACKs open the window.
size_t Conn::sendWindowLocked() const {
  const size_t share = sendShareLocked();
  if (!pacer_.on()) return share;
  return std::min(share, std::max<size_t>(pcb::cwnd(pcb_), kMinSendSegments * pcb::mss(pcb_)));
}

// The connection's window, less what lwIP holds of it already, and within what its pacing lets out now.
size_t Conn::sendRoomLocked() const {
  const size_t window = sendWindowLocked();
  const size_t queued = queuedLocked();
  const size_t room = std::min<size_t>(pcb::sendBuffer(pcb_), window > queued ? window - queued : 0);
  return pacer_.on() ? std::min(room, pacer_.tokens()) : room;
}

// Nearly its whole share is queued: the time until all of it is acknowledged is timed from here.
void Conn::timeSendEdgeLocked() {
  if (sendEdge_ || !sendBudget_.growable()) return;
  if (queuedLocked() < sendShareLocked() / kTimedShare * (kTimedShare - 1)) return;
  timeSendEdgeFromLocked(pcb::bufferedEnd(pcb_));
}

void Conn::timeSendEdgeFromLocked(u32_t edge) { sendEdge_ = TimedEdge{edge, std::chrono::steady_clock::now()}; }

// The bytes being timed are acknowledged: the budget may grow, and lwIP may take as much more. Slow start goes
// on into it unless a loss has already cut ssthresh below the budget.
void Conn::tuneSendBudgetLocked() {
  if (!sendEdge_ || pcb_ == nullptr || TCP_SEQ_LT(pcb::lastAck(pcb_), sendEdge_->seq)) return;
  const auto since = std::exchange(sendEdge_, std::nullopt)->since;
  const uint32_t before = sendBudget_.bytes();
  const u32_t by = sendBudget_.filled(std::chrono::steady_clock::now() - since);
  if (by == 0) return;
  pcb::growSendBuffer(pcb_, by);
  if (pcb::ssthresh(pcb_) >= before) pcb::setSsthresh(pcb_, sendBudget_.bytes());
  // The next bytes out are timed at once: in slow start the window doubles each round trip, and the budget keeps
  // up with it instead of waiting for its new share to fill first.
  if (sendBudget_.growable()) timeSendEdgeFromLocked(pcb::sendNext(pcb_));
}

// Whether the bytes for the application may wait for more (see kGatherBytes).
bool Conn::gatheringLocked() const {
  if (gather_ == Gather::Due || pcb_ == nullptr || closing_.in >= Closing::In::PeerFin || closing_.peerReset ||
      closing_.appGone || !writable_)
    return false;
  size_t held = 0;
  for (const pbuf* chain : toApp_) {
    if ((chain->flags & PBUF_FLAG_PUSH) != 0 || chain->tot_len % pcb::mss(pcb_) != 0) return false;
    held += chain->tot_len;
  }
  return held > 0 && held < std::min<size_t>(kGatherBytes, window_ / kGatherWindowShare);
}

void Conn::flushToAppLocked() {
  if (gatheringLocked()) {
    if (gather_ == Gather::No) {
      gather_ = Gather::Awaited;
      Stack::get().paceLocked(shared_from_this());
    }
    return;
  }
  size_t written = 0;
  while (!toApp_.empty() && writable_) {
    std::array<std::span<const uint8_t>, kMaxIov> iov;
    size_t n = 0;
    for (auto chain = toApp_.begin(); chain != toApp_.end() && n < kMaxIov; ++chain) {
      for (pbuf* q = *chain; q != nullptr && n < kMaxIov; q = q->next) {
        if (q->len > 0) iov[n++] = {static_cast<const uint8_t*>(q->payload), q->len};
      }
    }
    auto w = platform::sendPieces(relay_.get(), std::span(iov.data(), n));
    if (!w && platform::wouldBlock(w.error())) {
      writable_ = false;
      // Unwatched, the relay would never be written again: better reset than stall.
      writesWatched_ = Stack::get().watchWritesLocked(id_, true).has_value();
      if (!writesWatched_) closing_.appGone = true;
      break;
    }
    if (!w) {
      closing_.appGone = true;
      break;
    }
    dropWrittenLocked(*w);
    written += *w;
  }
  creditLocked(written);
  if (closing_.appGone && !toApp_.empty()) resetLocked();
}

// Each chain's tot_len is exact (lwIP hands over at most 64 KiB at a time).
void Conn::dropWrittenLocked(size_t bytes) {
  while (bytes > 0) {
    pbuf* head = toApp_.front();
    if (bytes >= head->tot_len) {
      bytes -= head->tot_len;
      pbuf_free(head);
      toApp_.pop_front();
    } else {
      toApp_.front() = pbuf_free_header(head, static_cast<u16_t>(bytes));
      bytes = 0;
    }
  }
}

// What tcp_recved does, up to our window instead of TCP_WND: only bytes now in the socket are credited.
void Conn::creditLocked(size_t bytes) {
  if (pcb_ == nullptr || bytes == 0) return;
  tuneWindowLocked();
  pcb::setReceiveWindow(
      pcb_, static_cast<tcpwnd_size_t>(std::min<size_t>(size_t(pcb::receiveWindow(pcb_)) + bytes, window_)));
  if (tcp_update_rcv_ann_wnd(pcb_) >= kWindowUpdate) {
    tcp_ack_now(pcb_);
    tcp_output(pcb_);
  }
  if (!receiveEdge_ && tuning_.growable() && tcp_is_flag_set(pcb_, TF_WND_SCALE) &&
      pcb::announcedEdge(pcb_) - pcb::receiveNext(pcb_) >= window_ / kTimedShare * (kTimedShare - 1)) {
    // A window's worth is open again: the time until it has all arrived is timed from here.
    receiveEdge_ = TimedEdge{pcb::announcedEdge(pcb_), std::chrono::steady_clock::now()};
  }
}

// The sender reached the edge being timed: the window may grow, and opens by as much at once.
void Conn::tuneWindowLocked() {
  if (!receiveEdge_ || TCP_SEQ_LT(pcb::receiveNext(pcb_), receiveEdge_->seq)) return;
  const auto since = std::exchange(receiveEdge_, std::nullopt)->since;
  const u32_t by = tuning_.filled(std::chrono::steady_clock::now() - since);
  window_ += by;
  pcb::setReceiveWindow(pcb_, pcb::receiveWindow(pcb_) + by);
}

void Conn::pumpToNetLocked() {
  if (pcb_ == nullptr || closing_.out == Closing::Out::FinSent) return;
  if (pacer_.on()) {
    const bool slowStart = pcb::cwnd(pcb_) < pcb::ssthresh(pcb_);
    // While recovering, lwIP's window also counts what the peer holds: the rate follows what is in flight.
    const size_t window = recovery_.on ? std::min<size_t>(sendWindowLocked(), pcb::ssthresh(pcb_)) : sendWindowLocked();
    pacer_.refill(Pacer::Clock::now(), window, slowStart, kMinSendSegments * pcb::mss(pcb_));
  }
  bool wrote = false;
  if (toNetOff_ < toNet_.size()) {
    size_t taken = writeToNetLocked(toNet_.data() + toNetOff_, toNet_.size() - toNetOff_);
    if (closing_.ended) return;
    wrote = taken > 0;
    toNetOff_ += taken;
    if (toNetOff_ == toNet_.size()) {
      toNet_.clear();
      toNetOff_ = 0;
    }
  }
  while (toNet_.empty() && readable_ && closing_.out < Closing::Out::AppEof && sendRoomLocked() > 0) {
    size_t room = std::min<size_t>(sendRoomLocked(), scratch.size() - 1);
    auto got = readFromAppLocked(room);
    if (!got && platform::wouldBlock(got.error())) {
      readable_ = false;
      break;
    }
    if (!got) return resetLocked();  // the application closed its end with bytes it had not read
    if (got->empty()) {
      closing_.reach(Closing::Out::AppEof);
      break;
    }
    size_t taken = writeToNetLocked(got->data(), got->size());
    if (closing_.ended) return;
    wrote = wrote || taken > 0;
    if (taken < got->size()) {
      toNet_.assign(got->begin() + taken, got->end());
      break;
    }
  }
  paceLocked();
  if (!wrote) return;
  timeSendEdgeLocked();
  tcp_output(pcb_);
}

// Held back by its pacing alone, with bytes to send and room for them: the relay thread brings it back.
void Conn::paceLocked() {
  if (!pacer_.on() || paceAskedAt_ || pcb_ == nullptr || closing_.out >= Closing::Out::AppEof ||
      (toNet_.empty() && !readable_))
    return;
  if (queuedLocked() >= sendWindowLocked() || pacer_.tokens() >= pcb::mss(pcb_)) return;
  paceAskedAt_ = Pacer::Clock::now();
  Stack::get().paceLocked(shared_from_this());
}

void Conn::pacedLocked() {
  if (const auto asked = std::exchange(paceAskedAt_, std::nullopt)) pacer_.waited(Pacer::Clock::now() - *asked);
  if (gather_ == Gather::Awaited) gather_ = Gather::Due;
  advanceLocked();
  if (gather_ == Gather::Due) gather_ = Gather::No;
}

// What the application sent, read so that a later reset still reaches it after every byte that arrived.
platform::SysResult<std::span<const uint8_t>> Conn::readFromAppLocked(size_t room) {
  return platform::receiveForRelay(relay_.get(), scratch, room, keptByte_, closing_.out >= Closing::Out::AppShut);
}

// lwIP, as built, refuses a write once its queues hold TCP_SND_QUEUELEN pbufs, some 180 segments: less than a
// far node's window. The send budget bounds them already, and lwIP checks its count only in tcp_write, so the
// write sees one of them (none would tell it the queues are empty); it adds its own and the rest come back.
err_t Conn::writeUncountedLocked(const uint8_t* data, u16_t len) {
  const u16_t queued = pcb::queueLength(pcb_);
  const u16_t hidden = queued > 1 ? queued - 1 : 0;
  pcb::setQueueLength(pcb_, queued - hidden);
  const err_t err = tcp_write(pcb_, data, len, TCP_WRITE_FLAG_COPY);
  pcb::setQueueLength(pcb_, pcb::queueLength(pcb_) + hidden);
  return err;
}

// Hands lwIP as much as the connection's room takes; the rest waits for the sent callback.
size_t Conn::writeToNetLocked(const uint8_t* data, size_t len) {
  size_t taken = 0;
  while (taken < len) {
    size_t step = std::min({len - taken, sendRoomLocked(), kMaxU16});
    if (step == 0) break;
    err_t err = writeUncountedLocked(data + taken, static_cast<u16_t>(step));
    if (err == ERR_MEM) break;  // out of memory
    if (err != ERR_OK) {
      resetLocked();
      return taken;
    }
    pacer_.spend(step);
    taken += step;
  }
  return taken;
}

// tcp_close resets a connection whose window is not at TCP_WND_MAX, taking that for bytes that nobody read.
// Ours opens further, so the window is set to say what holds: whether received bytes wait for the socket.
void Conn::closeTcpLocked() {
  tcp_pcb* pcb = detachLocked();
  const tcpwnd_size_t lwipFull = TCP_WND_MAX(pcb);
  if (toApp_.empty()) {
    pcb::setReceiveWindow(pcb, lwipFull);
  } else if (pcb::receiveWindow(pcb) == lwipFull) {
    pcb::setReceiveWindow(pcb, lwipFull - 1);
  }
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
}

void Conn::resetLocked() {
  if (pcb_ != nullptr) {
    aborted_ = pcb_;
    tcp_abort(detachLocked());
  }
  finishLocked();
}

void Conn::finishLocked(bool clean) {
  if (closing_.ended) return;
  closing_.ended = true;
  countSenderLocked(false);
  for (pbuf* chain : toApp_) pbuf_free(chain);
  toApp_.clear();
  if (clean) {
    platform::closeCleanly(relay_, keptByte_);
  } else {
    platform::closeResetting(relay_, keptByte_);
  }
  Stack::get().unwatchLocked(id_);
  vif_->conns.erase(id_);
}

}  // namespace lumaq::netstack
