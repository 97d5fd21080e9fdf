#pragma once
// Every constant of the engine, in two sections: the protocol's own values,
// then our choices. Derived values are written as their formula.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace lumaq::wg {

using namespace std::chrono_literals;
using Duration = std::chrono::nanoseconds;

// ---- The protocol's values ----

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = UINT64_MAX - (uint64_t{1} << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;
inline constexpr Duration kRekeyTimeoutJitterMax = Duration(1s) / 3;
inline constexpr int kMaxTimerHandshakes = kRekeyAttemptTime / kRekeyTimeout;
// A session older than this, seen on receive by its initiator, is renewed
// before the responder would start refusing it.
inline constexpr Duration kRekeyOnReceiveAge = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
inline constexpr Duration kNewHandshakeAfterSilence = kKeepaliveTimeout + kRekeyTimeout;
inline constexpr Duration kZeroKeysAfter = kRejectAfterTime * 3;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kHashSize = 32;
inline constexpr size_t kMacSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kTai64nSize = 12;
inline constexpr size_t kCookieNonceSize = 24;
inline constexpr size_t kPaddingMultiple = 16;

// ---- Our own choices ----

// At most one initiation per peer is processed in this interval.
inline constexpr Duration kHandshakeInitiationRate = Duration(1s) / 50;
// Under load, handshake messages answered per source address: this many a
// second, after a burst of at most this many.
inline constexpr int kHandshakesPerSecondPerSource = 20;
inline constexpr int kHandshakeBurstPerSource = 5;
// Sources the rate limiter tracks at once; a new one beyond them is refused.
inline constexpr size_t kMaxRateLimitedSources = 8192;
// Handshake timestamps keep only this much of the nanoseconds, so they do
// not reveal the exact clock.
inline constexpr uint32_t kTimestampWhitenerMask = 0x1000000 - 1;
// Packets kept per peer while its session is being made; the oldest goes first.
inline constexpr size_t kMaxStagedPackets = 128;
// The inner interface's MTU until the owner says otherwise: WireGuard's usual one.
inline constexpr size_t kDefaultMtu = 1420;
// Largest inner packet and datagram we handle.
inline constexpr size_t kMaxInnerPacket = 65535;
inline constexpr size_t kMaxDatagram = 65535;
// Bits of the replay window ring (one block is always being rewritten).
inline constexpr size_t kReplayRingBlocks = 64;
// The device's I/O thread wakes at least this often to run the timers.
inline constexpr Duration kTimerTick = 250ms;
// Handshake messages waiting for the device's handshake worker; more are dropped.
inline constexpr size_t kHandshakeQueueSize = 1024;
// The device counts itself under load while this many wait, and for
// kUnderLoadHold after: well before the queue is full, so that cookie replies
// and the per-source rate engage before Diffie-Hellman work piles up.
inline constexpr size_t kUnderLoadQueueDepth = kHandshakeQueueSize / 8;
inline constexpr Duration kUnderLoadHold = 1s;
// Handshake messages the worker takes from the queue at a time.
inline constexpr size_t kHandshakeBatch = 16;
// Datagrams read or written per system call.
inline constexpr size_t kIoBatch = 64;
// One segmented send: at most this many datagrams and bytes (the kernel's limits).
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;
// Datagrams the send path leaves to the I/O thread before it sends them itself.
inline constexpr size_t kSendQueueFlush = 256;
// After a wake-up that read at least kBulkDatagrams datagrams longer than kBulkDatagramBytes (a bulk
// transfer to us), the I/O thread gives the next ones kBulkHold to arrive before it reads again, unless the
// send path wakes it. A wake-up costs a wait, a socket write per connection and an ACK however many datagrams
// it reads: this takes a sixth or more off a download's CPU, as a network card's interrupt moderation does. The
// sender's window holds many times that time's worth, and a slower transfer never reads enough to be held.
inline constexpr size_t kBulkDatagrams = 8;
inline constexpr size_t kBulkDatagramBytes = 512;
inline constexpr std::chrono::microseconds kBulkHold = 250us;
// Rounds of batched reads on one socket before the others get their turn.
inline constexpr int kReadRounds = 8;
// Socket buffers: large, so a burst waits in the kernel instead of being dropped.
inline constexpr int kSocketBuffer = 4 << 20;
// How long a full send buffer is waited on, and how often, before a datagram is dropped.
inline constexpr int kSendWaitMs = 5;
inline constexpr int kSendWaitRounds = 4;
// Attempts to find a port free in both families when the system chooses.
inline constexpr int kBindAttempts = 10;
// An Outbox's first buffer; it grows by doubling.
inline constexpr size_t kOutboxInitialCapacity = 64 * 1024;

}  // namespace lumaq::wg
