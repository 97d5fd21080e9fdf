/*
 * Runs two WireGuard cores against each other in memory, on a clock that moves only when a test
 * advances it. A packet given to send() leaves datagrams in that side's outbox; pump() carries
 * them across, while take() pulls them out so that a test can alter, repeat or withhold them
 * before calling receive(). The checks then look at what was delivered, which Drop was returned,
 * and the peer's keypairs, staged queue and endpoint. Tests that loop over a table mostly call
 * fresh() for each case, since a core keeps its sessions, counters and limits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "wireguard/core_pair.h"

namespace lumaq::wg::test {

namespace {

// The result is size_t so that it compares with the unsigned literals in the tests without mixing
// signs.
size_t count(const std::vector<MessageType>& types, MessageType t) { return std::ranges::count(types, t); }

}  // namespace

// Either side may start; data then flows both ways, trimmed of its padding,
// and the responder sends only once the initiator confirmed the session.
TEST_F(WgCorePair, HandshakeThenDataBothWays) {
  for (bool aStarts : {true, false}) {
    SCOPED_TRACE(aStarts ? "a initiates" : "b initiates");
    fresh();
    Side& first = aStarts ? a : b;
    Side& second = aStarts ? b : a;
    // 33 bytes of payload and a 20-byte header make 53 bytes, which are padded to 64 on the wire.
    // Equality with p1 below therefore also shows that the padding was cut off again.
    const auto p1 = packetFrom(first, 33);
    first.core.send(p1, now, first.out);
    pump();
    ASSERT_EQ(second.delivered.size(), 1u);
    EXPECT_EQ(second.delivered[0], p1);
    ASSERT_NE(first.peer->keypairs.current, nullptr);
    EXPECT_TRUE(first.peer->keypairs.current->isInitiator);
    ASSERT_NE(second.peer->keypairs.current, nullptr);
    // The responder's new session starts in next and moves to current with the first data that
    // arrives under it, so an empty next means the initiator's confirmation came through.
    EXPECT_EQ(second.peer->keypairs.next, nullptr);

    const auto p2 = packetFrom(second, 1000);
    second.core.send(p2, now, second.out);
    pump();
    ASSERT_EQ(first.delivered.size(), 1u);
    EXPECT_EQ(first.delivered[0], p2);
    EXPECT_EQ(second.peer->endpoint, first.endpoint);
    EXPECT_TRUE(second.peer->lastHandshakeWall.has_value());
  }
}

// Padding rounds up to 16 but never past the MTU, so a full-size inner
// packet makes a datagram of MTU + 32 bytes.
TEST_F(WgCorePair, PaddingStopsAtTheMtu) {
  // The extra 32 bytes are the data header and the authentication tag, 16 each. A packet of 1401
  // rounds up to 1408; 1419 would become 1424 but is capped at the MTU of 1420, and gets its 1424
  // when the MTU is 9000. A packet of 1500 is already above the MTU of 1420 and goes out without
  // padding.
  struct Case {
    size_t packet;
    size_t mtu;
    size_t datagram;
  } cases[] = {
      {1420, 1420, 1420 + 32}, {1419, 1420, 1420 + 32}, {1404, 1420, 1408 + 32}, {1401, 1420, 1408 + 32},
      {1280, 1280, 1280 + 32}, {1500, 1420, 1500 + 32}, {1419, 9000, 1424 + 32}, {33, 1420, 48 + 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.packet << " bytes, MTU " << c.mtu);
    fresh();
    // The session has to exist before the send, or the outbox would hold an initiation instead of
    // the data.
    handshake();
    a.core.setMtu(c.mtu);
    // ipv4Packet adds a 20-byte header to the payload, so 20 is taken off to make the whole packet
    // c.packet bytes long.
    a.core.send(ipv4Packet(a.inner, b.inner, c.packet - 20), now, a.out);
    auto sent = take(a);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), c.datagram);
    EXPECT_EQ(b.core.receive(sent[0], a.endpoint, now, b.out), std::nullopt);
    // receive() leaves the decrypted packet in b.out; take(b) is what moves it to b.delivered, so
    // it has to come before the checks.
    take(b);
    ASSERT_EQ(b.delivered.size(), 1u);
    EXPECT_EQ(b.delivered[0].size(), c.packet);
  }
}

// Goes through the handshake one message at a time, to stop at the point where the responder has
// session keys but no proof yet that the initiator has them too.
TEST_F(WgCorePair, ResponderHoldsPacketsUntilConfirmed) {
  a.core.sendKeepalive(*a.peer, now, a.out);
  auto initiation = take(a);
  ASSERT_EQ(initiation.size(), 1u);
  ASSERT_EQ(initiation[0].size(), kInitiationSize);
  b.core.receive(initiation[0], a.endpoint, now, b.out);
  auto response = take(b);
  ASSERT_EQ(response.size(), 1u);
  ASSERT_EQ(response[0].size(), kResponseSize);
  // The unconfirmed session waits in next. With current still empty, b has nothing it may send
  // with, so its packet is staged below.
  ASSERT_NE(b.peer->keypairs.next, nullptr);
  EXPECT_EQ(b.peer->keypairs.current, nullptr);

  b.core.send(packetFrom(b), now, b.out);
  EXPECT_TRUE(take(b).empty()) << "the responder sent before confirmation";
  EXPECT_EQ(b.peer->staged.size(), 1u);

  a.core.receive(response[0], b.endpoint, now, a.out);
  pump();  // a's keepalive confirms; b then sends what it held
  EXPECT_EQ(a.delivered.size(), 1u);
  EXPECT_TRUE(b.peer->staged.empty());
}

TEST_F(WgCorePair, ReplayedDataIsDroppedOnce) {
  handshake();
  a.core.send(packetFrom(a), now, a.out);
  auto data = take(a);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(b.core.receive(data[0], a.endpoint, now, b.out), std::nullopt);
  // The second copy carries a counter that b has already accepted in this session, so it is
  // refused although its tag is valid.
  EXPECT_EQ(b.core.receive(data[0], a.endpoint, now, b.out), Drop::Replayed);
  take(b);
  EXPECT_EQ(b.delivered.size(), 1u);
}

// Keys age: the initiator renews a session past REKEY_AFTER_TIME or
// REKEY_AFTER_MESSAGES when it sends; nobody uses one past REJECT_AFTER_TIME
// or REJECT_AFTER_MESSAGES.
TEST_F(WgCorePair, SessionLimits) {
  // The rows that test message counts use an age of kRekeyTimeout, so that the limit on how often
  // a may initiate has run out since the handshake. The last row waits only 1s: the session is
  // used up, but a new initiation is not allowed yet, so nothing goes out at all.
  struct Case {
    const char* name;
    Duration age;
    uint64_t sentBefore;
    bool initiationExpected;
    bool dataExpected;
  } cases[] = {
      {"fresh", 1s, 0, false, true},
      {"just before rekey time", kRekeyAfterTime - 1s, 0, false, true},
      {"past rekey time", kRekeyAfterTime + 1s, 0, true, true},
      {"past rekey messages", kRekeyTimeout, kRekeyAfterMessages + 1, true, true},
      {"past reject time", kRejectAfterTime + 1s, 0, true, false},
      {"at reject messages", kRekeyTimeout, kRejectAfterMessages, true, false},
      {"at reject messages, initiation rate-limited", 1s, kRejectAfterMessages, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    handshake();
    // The counter is only ever raised. Setting it back to 0 in the rows with no messages would
    // reuse numbers already spent in the handshake, and b would take the data for a replay.
    a.peer->keypairs.current->sendCounter = std::max<uint64_t>(a.peer->keypairs.current->sendCounter, c.sentBefore);
    advance(c.age);
    a.core.send(packetFrom(a), now, a.out);
    auto sent = take(a);
    bool initiation = false, data = false;
    // Between the rekey and reject limits both kinds appear in one send: the old session still
    // carries the packet while the initiation asks for its successor.
    for (const auto& d : sent) {
      initiation |= d[0] == static_cast<uint8_t>(MessageType::Initiation);
      data |= d[0] == static_cast<uint8_t>(MessageType::Transport);
    }
    EXPECT_EQ(initiation, c.initiationExpected);
    EXPECT_EQ(data, c.dataExpected);
  }
}

// b answered the handshake, so an old session alone does not make it initiate. It keeps sending
// with the keys it has and leaves the renewal to a; if both renewed by age, their initiations
// could cross.
TEST_F(WgCorePair, OnlyTheInitiatorRekeysOnSend) {
  handshake();
  advance(kRekeyAfterTime + 1s);
  b.core.send(packetFrom(b), now, b.out);
  auto sent = take(b);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][0], static_cast<uint8_t>(MessageType::Transport));
}

// The one send past the rekey time both uses the old session and starts the new one, and pump()
// completes the exchange. The local index tells the two sessions apart.
TEST_F(WgCorePair, RekeyKeepsTrafficFlowing) {
  handshake();
  const uint32_t first = a.peer->keypairs.current->localIndex;
  advance(kRekeyAfterTime + 1s);
  a.core.send(packetFrom(a), now, a.out);
  pump();
  ASSERT_NE(a.peer->keypairs.current, nullptr);
  EXPECT_NE(a.peer->keypairs.current->localIndex, first);
  ASSERT_NE(a.peer->keypairs.previous, nullptr);
  // The replaced session is kept as previous, so that datagrams still on their way under the old
  // keys can be opened.
  EXPECT_EQ(a.peer->keypairs.previous->localIndex, first);
  b.core.send(packetFrom(b), now, b.out);
  pump();
  EXPECT_EQ(a.delivered.size(), 1u);
  EXPECT_GE(b.delivered.size(), 1u);
}

// Past REKEY_AFTER_MESSAGES the responder renews the session too; past
// REKEY_AFTER_TIME only the initiator does.
TEST_F(WgCorePair, ResponderRekeysOnlyAfterMessages) {
  struct Case {
    const char* name;
    Duration age;
    uint64_t sentBefore;
    bool initiationExpected;
  } cases[] = {
      {"fresh", kRekeyTimeout, 0, false},
      {"past rekey time", kRekeyAfterTime + 1s, 0, false},
      {"past rekey messages", kRekeyTimeout, kRekeyAfterMessages + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    handshake();
    ASSERT_FALSE(b.peer->keypairs.current->isInitiator);
    // Setting the counter stands in for sending that many messages. It is the number sent by b
    // itself that counts here, not what it received.
    b.peer->keypairs.current->sendCounter = c.sentBefore;
    advance(c.age);
    b.core.send(packetFrom(b), now, b.out);
    auto sent = take(b);
    EXPECT_EQ(std::ranges::count_if(sent, [](const auto& d) { return d[0] == uint8_t(MessageType::Initiation); }),
              c.initiationExpected ? 1 : 0);
  }
}

// The age is exactly kRejectAfterTime, not a second more, which pins the limit as inclusive: a
// session that old is already refused. The data was sealed while the session was fresh, so the
// time of arrival decides.
TEST_F(WgCorePair, DataOlderThanRejectTimeIsRefused) {
  handshake();
  a.core.send(packetFrom(a), now, a.out);
  auto data = take(a);
  advance(kRejectAfterTime);
  EXPECT_EQ(b.core.receive(data.at(0), a.endpoint, now, b.out), Drop::Expired);
  take(b);
  EXPECT_TRUE(b.delivered.empty());
}

// A receiving initiator renews a session well before the responder drops it.
TEST_F(WgCorePair, InitiatorRekeysOnReceiveNearRejectTime) {
  handshake();
  advance(kRekeyOnReceiveAge + 1s);
  // b is the responder and does not renew by age, so this outbox holds just the data. The
  // initiation further down is a's reaction to receiving it, and the packet is still delivered.
  b.core.send(packetFrom(b), now, b.out);
  auto data = take(b);
  a.core.receive(data.at(0), b.endpoint, now, a.out);
  auto answer = take(a);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0][0], static_cast<uint8_t>(MessageType::Initiation));
  EXPECT_EQ(a.delivered.size(), 1u);
}

// Both links are cut so that no new session can replace the old one. The clock stops 5s before the
// limit, where the keys must still be there, and then 5s after it, where they must be gone on both
// sides.
TEST_F(WgCorePair, KeysAreZeroedWithoutANewSession) {
  handshake();
  aLinkUp = bLinkUp = false;
  run(kZeroKeysAfter - 5s, 5s);
  EXPECT_NE(a.peer->keypairs.current, nullptr);
  run(10s, 5s);
  EXPECT_EQ(a.peer->keypairs.current, nullptr);
  EXPECT_EQ(a.peer->keypairs.previous, nullptr);
  EXPECT_EQ(b.peer->keypairs.current, nullptr);
}

// A packet that waited for a session goes when the keys are zeroed; it
// does not turn up on a session made long after.
TEST_F(WgCorePair, StagedPacketsGoWithZeroedKeys) {
  handshake();
  aLinkUp = bLinkUp = false;
  run(kZeroKeysAfter - 5s, 5s);
  // By now the session is past its reject time, so although current still exists it cannot carry
  // the packet, which is staged instead.
  a.core.send(packetFrom(a), now, a.out);
  pump();
  EXPECT_EQ(a.peer->staged.size(), 1u);
  run(10s, 5s);
  EXPECT_EQ(a.peer->keypairs.current, nullptr);
  EXPECT_TRUE(a.peer->staged.empty());
  aLinkUp = bLinkUp = true;
  // With the links up again a handshake can succeed, so a packet left in the queue would reach b
  // during this run.
  run(kRekeyAttemptTime, 1s);
  EXPECT_TRUE(b.delivered.empty());
}

// No initiation gets through, but typesAtoB also records datagrams that are lost, so the attempts
// can be counted. The total is the one from send() plus kMaxTimerHandshakes + 1 retries. After
// that the waiting packet is discarded, and another 60s add no attempt.
TEST_F(WgCorePair, HandshakeRetriesThenGivesUp) {
  aLinkUp = false;
  a.core.send(packetFrom(a), now, a.out);
  pump();
  run(kRekeyAttemptTime + 30s, 250ms);
  EXPECT_EQ(count(typesAtoB, MessageType::Initiation), size_t(kMaxTimerHandshakes + 2));
  EXPECT_TRUE(a.peer->staged.empty());
  run(60s, 1s);
  EXPECT_EQ(count(typesAtoB, MessageType::Initiation), size_t(kMaxTimerHandshakes + 2));
}

// Only the first initiation is lost. The run covers one retry interval with its largest jitter and
// a second to spare, and the packet staged by send() goes out once the retry has made a session.
TEST_F(WgCorePair, RetriedInitiationCompletesAfterLoss) {
  aLinkUp = false;
  a.core.send(packetFrom(a), now, a.out);
  pump();
  aLinkUp = true;
  run(kRekeyTimeout + kRekeyTimeoutJitterMax + 1s, 250ms);
  EXPECT_EQ(b.delivered.size(), 1u);
}

TEST_F(WgCorePair, KeepaliveTimers) {
  handshake();
  // b hears data and says nothing: after KEEPALIVE_TIMEOUT it sends a keepalive.
  a.core.send(packetFrom(a), now, a.out);
  pump();
  // The count is taken after the data has arrived, so the one extra datagram can only come from
  // b's timer.
  const size_t before = datagramsBtoA;
  run(kKeepaliveTimeout + 1s);
  EXPECT_EQ(datagramsBtoA, static_cast<int>(before + 1));
  EXPECT_EQ(typesBtoA.back(), MessageType::Transport);

  // a sends and hears nothing back: after KEEPALIVE + REKEY_TIMEOUT it makes a new session.
  bLinkUp = false;
  const size_t initiations = count(typesAtoB, MessageType::Initiation);
  a.core.send(packetFrom(a), now, a.out);
  pump();
  // The deadline is checked from both sides: no initiation 1s before it, exactly one 1s after it.
  run(kNewHandshakeAfterSilence - 1s, 500ms);
  EXPECT_EQ(count(typesAtoB, MessageType::Initiation), initiations);
  run(2s, 500ms);
  EXPECT_EQ(count(typesAtoB, MessageType::Initiation), initiations + 1);
}

// The interval is in seconds and runs from a's last datagram, here the end of the handshake.
// Nothing is sent in the first 24s, and one keepalive has gone by 26s.
TEST_F(WgCorePair, PersistentKeepalive) {
  a.peer->persistentKeepalive = 25;
  handshake();
  const size_t before = datagramsAtoB;
  run(24s);
  EXPECT_EQ(datagramsAtoB, static_cast<int>(before));
  run(2s);
  EXPECT_EQ(datagramsAtoB, static_cast<int>(before + 1));
}

// Under load a responder answers an initiation with a cookie reply; the
// initiator's retry carries mac2 and is accepted.
TEST_F(WgCorePair, CookieReplyRoundTrip) {
  b.underLoad = true;
  a.core.send(packetFrom(a), now, a.out);
  pump();
  EXPECT_EQ(count(typesBtoA, MessageType::CookieReply), 1u);
  EXPECT_EQ(count(typesBtoA, MessageType::Response), 0u);
  // The cookie reply costs b no session state; the handshake starts over with the retry.
  EXPECT_EQ(b.peer->keypairs.next, nullptr);
  EXPECT_EQ(b.dropped, std::vector{Drop::CookieRequired});
  run(kRekeyTimeout + kRekeyTimeoutJitterMax + 1s, 250ms);
  EXPECT_EQ(count(typesBtoA, MessageType::CookieReply), 1u);
  EXPECT_EQ(count(typesBtoA, MessageType::Response), 1u);
  EXPECT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.dropped, std::vector{Drop::CookieRequired});
}

// Under load, a source that proved its address gets answers at the limiter's
// rate; the ones it is refused leave the responder's handshake state as it
// was (no Diffie-Hellman happened). Without load only the per-peer flood
// interval applies.
TEST_F(WgCorePair, InitiationsUnderLoadAreRateLimitedPerSource) {
  // The 21 tries have 20 gaps of 25ms, 500ms in all. Under load the expected answers are the burst
  // plus the tokens earned in those 500ms. The spacing is longer than the flood interval, so a
  // refusal cannot be Drop::Flood.
  constexpr int kTries = 21;
  constexpr Duration kSpacing = 25ms;
  static_assert(kSpacing > kHandshakeInitiationRate);
  const Duration token = Duration(1s) / kHandshakesPerSecondPerSource;
  struct Case {
    bool underLoad;
    int answered;
  } cases[] = {
      {false, kTries},
      {true, kHandshakeBurstPerSource + static_cast<int>((kTries - 1) * kSpacing / token)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.underLoad ? "under load" : "not under load");
    fresh();
    b.underLoad = c.underLoad;
    if (c.underLoad) {  // the cookie first, so the initiations carry mac2
      a.core.sendKeepalive(*a.peer, now, a.out);
      pump();
      ASSERT_EQ(count(typesBtoA, MessageType::CookieReply), 1u);
    }
    int answered = 0;
    for (int i = 0; i < kTries; ++i) {
      advance(kSpacing);
      a.peer->handshake.lastSentHandshake.reset();  // a's own limit of one per REKEY_TIMEOUT is not under test
      a.core.sendKeepalive(*a.peer, now, a.out);
      auto init = take(a);
      ASSERT_EQ(init.size(), 1u);
      // A processed initiation would move lastTimestamp forward, as each one is newer than the
      // last. An unchanged value shows that the limiter acted before the message was opened.
      const Tai64n before = b.peer->handshake.lastTimestamp;
      const auto dropped = b.core.receive(init[0], a.endpoint, now, b.out);
      auto answer = take(b);
      if (!answer.empty()) {
        EXPECT_EQ(dropped, std::nullopt);
        EXPECT_EQ(answer[0][0], uint8_t(MessageType::Response));
        ++answered;
        continue;
      }
      EXPECT_EQ(dropped, Drop::RateLimited);
      EXPECT_EQ(b.peer->handshake.lastTimestamp, before) << "a refused initiation was processed";
    }
    EXPECT_EQ(answered, c.answered);
  }
}

// One flipped bit in mac1 is enough. mac1 is checked before the load matters, so a sender who does
// not know b's public key does not even get a cookie reply.
TEST_F(WgCorePair, BadMac1GetsNothingEvenUnderLoad) {
  b.underLoad = true;
  a.core.sendKeepalive(*a.peer, now, a.out);
  auto init = take(a);
  init.at(0)[kInitiationSize - kMac1FromEnd] ^= 1;
  EXPECT_EQ(b.core.receive(init[0], a.endpoint, now, b.out), Drop::BadMac);
  EXPECT_TRUE(b.out.empty());
}

// Every datagram the responder refuses says which check refused it. Each
// case makes its datagram on a fresh pair; b receives it from a's address.
TEST_F(WgCorePair, DroppedDatagramsSayWhy) {
  const auto initiation = [&] {
    a.core.sendKeepalive(*a.peer, now, a.out);
    return take(a).at(0);
  };
  const auto dataPacket = [&] {
    handshake();
    a.core.send(packetFrom(a), now, a.out);
    return take(a).at(0);
  };
  // mac1 made right again for b after a case altered the message.
  const auto remac = [&](std::vector<uint8_t> d) {
    // Without this step an altered initiation would end at Drop::BadMac and never reach the check
    // its case is about. mac1 is keyed from the receiver's public key, so it can be made without
    // any private key.
    CookieGenerator g;
    g.init(publicKeyOf(b.privateKey));
    g.addMacs(d, now.mono);
    return d;
  };
  // b's initiation answered by a: with a response, or under load with a cookie reply.
  const auto answerToB = [&](bool aUnderLoad) {
    a.underLoad = aUnderLoad;
    b.core.sendKeepalive(*b.peer, now, b.out);
    a.core.receive(take(b).at(0), b.endpoint, now, a.out);
    return take(a).at(0);
  };
  // Byte offsets in the messages. An initiation has its ephemeral key after the type and sender
  // index, then the sealed static key. A data message has the receiver index at 4 and the counter
  // at 8. A cookie reply has its nonce at 8 and the sealed cookie right after it.
  constexpr size_t kEphemeralAt = 8, kStaticAt = kEphemeralAt + kKeySize, kReceiverAt = 4, kCounterAt = 8;
  constexpr size_t kCookieAt = 8 + kCookieNonceSize;
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> make;
    Drop dropped;
  } cases[] = {
      {"shorter than a message type",
       [] {
         return std::vector<uint8_t>{4, 0, 0};
       },
       Drop::Malformed},
      {"an unknown message type", [] { return std::vector<uint8_t>(kTransportMinSize, 5); }, Drop::Malformed},
      {"an initiation one byte too long",
       [&] {
         auto d = initiation();
         d.push_back(0);
         return d;
       },
       Drop::Malformed},
      {"an initiation while we have no private key",
       [&] {
         b.core.setPrivateKey(Key{});
         return initiation();
       },
       Drop::NoIdentity},
      {"an initiation from a key that is no peer",
       [&] {
         // The stranger knows b's public key, so its mac1 is right and its static key opens
         // correctly. The lookup of that key among b's peers is the first thing to fail.
         Side stranger;
         stranger.core.setPrivateKey(stranger.privateKey);
         PeerState* p = stranger.core.addPeer(publicKeyOf(b.privateKey));
         p->endpoint = b.endpoint;
         stranger.core.sendKeepalive(*p, now, stranger.out);
         return take(stranger).at(0);
       },
       Drop::UnknownPeer},
      {"an initiation with a weak ephemeral key",
       [&] {
         auto d = initiation();
         std::fill_n(d.begin() + kEphemeralAt, kKeySize, 0);
         return remac(d);
       },
       Drop::WeakKey},
      {"an initiation whose static key was altered",
       [&] {
         auto d = initiation();
         d[kStaticAt] ^= 1;
         return remac(d);
       },
       Drop::BadTag},
      {"data to an index we never handed out",
       [&] {
         auto d = dataPacket();
         d[kReceiverAt] ^= 0xff;
         return d;
       },
       Drop::UnknownIndex},
      {"data past the session's message limit",
       [&] {
         auto d = dataPacket();
         // Writes the limit into the counter field, lowest byte first. The change also spoils the
         // tag, so getting Expired rather than BadTag shows that the counter is checked before
         // decryption, and that the limit itself is already too high.
         for (size_t i = 0; i < 8; ++i) d[kCounterAt + i] = static_cast<uint8_t>(kRejectAfterMessages >> (8 * i));
         return d;
       },
       Drop::Expired},
      {"a response to a handshake already finished",
       [&] {
         // The first copy completes b's handshake, which leaves the second with nothing to answer.
         // take(b) clears what b sent on completion, because the loop below expects an empty
         // outbox.
         auto response = answerToB(false);
         EXPECT_EQ(b.core.receive(response, a.endpoint, now, b.out), std::nullopt);
         take(b);
         return response;
       },
       Drop::Unexpected},
      {"a cookie reply to an index we never handed out",
       [] {
         std::vector<uint8_t> d(kCookieReplySize, 0);
         d[0] = static_cast<uint8_t>(MessageType::CookieReply);
         return d;
       },
       Drop::UnknownIndex},
      {"a cookie reply taken before",
       [&] {
         // The first copy is accepted and uses up the wait for a cookie. It makes b send nothing,
         // so no take(b) is needed here.
         auto reply = answerToB(true);
         EXPECT_EQ(b.core.receive(reply, a.endpoint, now, b.out), std::nullopt);
         return reply;
       },
       Drop::Unexpected},
      {"a forged cookie reply",
       [&] {
         auto reply = answerToB(true);
         reply[kCookieAt] ^= 1;
         return reply;
       },
       Drop::BadTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    const auto d = c.make();
    // Read after make(), since some cases run a whole handshake that counts towards rxBytes. The
    // refused datagram itself must not be counted.
    const auto before = b.peer->rxBytes;
    EXPECT_EQ(b.core.receive(d, a.endpoint, now, b.out), c.dropped);
    EXPECT_TRUE(b.out.empty());
    EXPECT_EQ(b.peer->rxBytes, before);
  }
}

// What the stack hands over that cannot go into the tunnel.
TEST_F(WgCorePair, DroppedPacketsSayWhy) {
  handshake();
  // Byte 2 is the high byte of the IPv4 total length. The packet has 60 bytes, 0x003c, and then
  // claims 0xff3c, which is 65340.
  auto overlong = packetFrom(a, 40);
  overlong[2] = 0xff;  // claims more than it holds
  // The first packet is 20 bytes over the limit, as the header comes on top of a payload of
  // kMaxInnerPacket. The second starts like IPv4, but its 10 bytes are fewer than the shortest
  // IPv4 header.
  struct Case {
    const char* name;
    std::vector<uint8_t> packet;
    Drop dropped;
  } cases[] = {
      {"larger than a datagram carries", ipv4Packet(a.inner, b.inner, kMaxInnerPacket), Drop::TooLarge},
      {"no IP header", std::vector<uint8_t>(10, 0x45), Drop::MalformedInner},
      {"a header claiming more bytes than there are", overlong, Drop::MalformedInner},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A session is up, so a good packet would leave at once. An empty outbox and an empty queue
    // together show that the packet was refused, not held back.
    EXPECT_EQ(a.core.send(c.packet, now, a.out), c.dropped);
    EXPECT_TRUE(a.out.empty());
    EXPECT_TRUE(a.peer->staged.empty());
  }
}

// An initiation must be newer than the last one taken and not follow it
// within the flood interval.
TEST_F(WgCorePair, InitiationReplayAndFlood) {
  struct Case {
    const char* name;
    Duration wallShift;  // of the second initiation, against the first
    Duration monoGap;    // between their arrivals
    std::optional<Drop> dropped;
  } cases[] = {
      {"newer, later", 1s, 1s, std::nullopt},
      {"same timestamp", 0s, 1s, Drop::Replayed},
      {"older timestamp", -1s, 1s, Drop::Replayed},
      {"newer, but within the flood interval", 1s, kHandshakeInitiationRate / 2, Drop::Flood},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    // A second core with a's identity makes the second initiation, so
    // neither side's own rate limit is in the way.
    Side twin;
    twin.privateKey = a.privateKey;
    twin.core.setPrivateKey(twin.privateKey);
    PeerState* tp = twin.core.addPeer(publicKeyOf(b.privateKey));
    tp->endpoint = b.endpoint;

    a.core.sendKeepalive(*a.peer, now, a.out);
    auto first = take(a);
    // Only the wall clock is shifted, because the timestamp inside the initiation comes from it.
    // The flood interval is measured by b on the monotonic clock, which advance() moves below.
    twin.core.sendKeepalive(*tp, Now{now.mono, now.wall + c.wallShift}, twin.out);
    auto second = take(twin);
    b.core.receive(first.at(0), a.endpoint, now, b.out);
    ASSERT_EQ(take(b).size(), 1u);
    advance(c.monoGap);
    EXPECT_EQ(b.core.receive(second.at(0), a.endpoint, now, b.out), c.dropped);
    EXPECT_EQ(take(b).size(), c.dropped ? 0u : 1u);
  }
}

// The copy comes from a different address. Besides refusing it, b must keep a's endpoint, or
// anyone repeating a recorded initiation could redirect the traffic meant for a.
TEST_F(WgCorePair, ReplayedInitiationIsRefused) {
  a.core.sendKeepalive(*a.peer, now, a.out);
  auto init = take(a);
  b.core.receive(init.at(0), a.endpoint, now, b.out);
  EXPECT_EQ(take(b).size(), 1u);
  advance(1s);
  EXPECT_EQ(b.core.receive(init[0], Endpoint::ipv4({127, 0, 0, 66}, 6666), now, b.out), Drop::Replayed);
  EXPECT_TRUE(take(b).empty());
  EXPECT_EQ(b.peer->endpoint, a.endpoint);
}

// The peer's endpoint follows its authenticated packets, and only those.
TEST_F(WgCorePair, RoamingFollowsAuthenticatedPackets) {
  handshake();
  a.core.send(packetFrom(a), now, a.out);
  auto data = take(a);
  const Endpoint moved = Endpoint::ipv4({127, 0, 0, 9}, 2000);

  auto forged = data.at(0);
  // The last byte belongs to the tag, so this copy fails authentication and must not move the
  // endpoint.
  forged.back() ^= 1;
  EXPECT_EQ(b.core.receive(forged, moved, now, b.out), Drop::BadTag);
  EXPECT_EQ(b.peer->endpoint, a.endpoint);

  // The genuine datagram has the same counter as the forged one. That it is accepted shows that a
  // failed tag does not mark the counter as used.
  EXPECT_EQ(b.core.receive(data[0], moved, now, b.out), std::nullopt);
  EXPECT_EQ(b.peer->endpoint, moved);
  take(b);
  ASSERT_EQ(b.delivered.size(), 1u);

  a.endpoint = moved;  // b's answer now reaches a only at its new address
  b.core.send(packetFrom(b), now, b.out);
  pump();
  EXPECT_EQ(a.delivered.size(), 1u);
}

// Decrypted packets must come from the sender's allowed IPs; outgoing ones
// go only where a peer's allowed IPs route them.
TEST_F(WgCorePair, AllowedIpsGuardBothDirections) {
  handshake();
  struct Case {
    std::array<uint8_t, 4> src;
    bool delivered;
  } cases[] = {{{10, 0, 0, 1}, true}, {{10, 0, 0, 99}, false}, {{192, 168, 1, 1}, false}};
  for (const auto& c : cases) {
    // The pair and its session are kept for all cases, so the results of the one before are
    // cleared.
    b.delivered.clear();
    b.dropped.clear();
    a.core.allowedIps().insert(*Prefix::parse("10.0.0.2/32"), a.peer);
    // a routes by destination alone and sends any source address; it is b that compares the source
    // with a's allowed IPs after decrypting.
    a.core.send(ipv4Packet(c.src, b.inner, 20), now, a.out);
    pump();
    EXPECT_EQ(b.delivered.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(b.dropped, c.delivered ? std::vector<Drop>{} : std::vector{Drop::ForbiddenSource});
  }
  // This destination is in no peer's allowed IPs, so the packet is refused at once and is not
  // staged.
  EXPECT_EQ(a.core.send(ipv4Packet(a.inner, {10, 0, 0, 3}, 20), now, a.out), Drop::NoRoute);
  EXPECT_TRUE(a.out.empty());
}

// b has nowhere to send, so its packet waits without even an initiation going out. a's handshake
// then teaches b the address, and the staged packet follows once the session is confirmed.
TEST_F(WgCorePair, PeerWithoutEndpointIsServedOnceItCalls) {
  b.peer->endpoint.reset();
  const auto p = packetFrom(b);
  b.core.send(p, now, b.out);
  EXPECT_TRUE(take(b).empty());
  handshake();
  ASSERT_EQ(a.delivered.size(), 1u);
  EXPECT_EQ(a.delivered[0], p);
}

TEST_F(WgCorePair, StagedPacketsGoOutInOrderOnceUp) {
  aLinkUp = false;
  std::vector<std::vector<uint8_t>> sent;
  // Each payload is one byte longer than the last, so the packets differ and the final comparison
  // checks their order too. Two more than the queue holds are sent, so the first two are pushed
  // out.
  for (size_t i = 0; i < kMaxStagedPackets + 2; ++i) {
    sent.push_back(ipv4Packet(a.inner, b.inner, 10 + i));
    a.core.send(sent.back(), now, a.out);
  }
  pump();
  EXPECT_EQ(a.peer->staged.size(), kMaxStagedPackets);
  aLinkUp = true;
  run(kRekeyTimeout + kRekeyTimeoutJitterMax + 1s, 250ms);
  // The oldest went to make room.
  EXPECT_EQ(b.delivered, std::vector(sent.begin() + 2, sent.end()));
}

TEST_F(WgCorePair, Ipv6InnerPackets) {
  // a needs a prefix that covers the destination to route the packet, and b needs one that covers
  // the source to accept it.
  a.core.allowedIps().insert(*Prefix::parse("fd00::/64"), a.peer);
  b.core.allowedIps().insert(*Prefix::parse("fd00::1/128"), b.peer);
  // A 40-byte IPv6 header and 8 bytes of payload. The version is in the high half of byte 0, the
  // payload length in bytes 4 and 5, the source at 8 and the destination at 24.
  std::vector<uint8_t> p(40 + 8, 0x5a);
  p[0] = 0x60;
  p[4] = 0;
  p[5] = 8;  // payload length
  const uint8_t src[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t dst[16] = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  std::copy(src, src + 16, p.begin() + 8);
  std::copy(dst, dst + 16, p.begin() + 24);
  a.core.send(p, now, a.out);
  pump();
  ASSERT_EQ(b.delivered.size(), 1u);
  EXPECT_EQ(b.delivered[0], p);
}

TEST_F(WgCorePair, MalformedInnerPacketsAreNotDelivered) {
  handshake();
  auto p = packetFrom(a, 40);
  p[2] = 0xff;  // claims more than it holds
  // send() refuses such a packet, so it is put straight into the queue. sendKeepalive() then sends
  // what is staged, which brings the bad packet to b's own check after decryption.
  a.peer->staged.push_back(p);
  a.core.sendKeepalive(*a.peer, now, a.out);
  pump();
  EXPECT_TRUE(b.delivered.empty());
  EXPECT_EQ(b.dropped, std::vector{Drop::MalformedInner});
}

// With neither a session nor a private key, a can send no data and make no initiation, so a later
// send() leaves the outbox empty.
TEST_F(WgCorePair, WipeDropsEverySecret) {
  handshake();
  a.core.wipe();
  EXPECT_FALSE(a.core.privateKey().has_value());
  EXPECT_EQ(a.peer->keypairs.current, nullptr);
  a.core.send(packetFrom(a), now, a.out);
  EXPECT_TRUE(take(a).empty());
}

// The device takes an initiation in steps, its Diffie-Hellman step without the core's lock: the steps answer
// as receive() does, and an initiation opened under an identity that was replaced meanwhile is dropped.
TEST_F(WgCorePair, InitiationTakenInStepsAnswersAsOneButNotAcrossANewIdentity) {
  for (bool newIdentity : {false, true}) {
    SCOPED_TRACE(newIdentity ? "identity replaced between the steps" : "same identity");
    fresh();
    a.core.sendKeepalive(*a.peer, now, a.out);
    auto sent = take(a);
    ASSERT_EQ(sent.size(), 1u);
    auto msg = parseMessage(sent[0]);
    ASSERT_TRUE(msg && std::holds_alternative<Initiation>(*msg));
    const Initiation& init = std::get<Initiation>(*msg);
    // Nothing is answered yet at this step; the response comes only from takeInitiation().
    ASSERT_EQ(b.core.admitInitiation(init, sent[0], a.endpoint, now, b.out), std::nullopt);
    // A static function that works from the keys and the message passed to it and touches no state
    // of b's core, which is what lets it run without the lock.
    auto opened = Core::openInitiation(*b.core.privateKey(), b.core.publicKey(), init);
    ASSERT_TRUE(opened);
    if (newIdentity) b.core.setPrivateKey(generatePrivateKey());
    const auto taken = b.core.takeInitiation(init, *opened, sent[0], a.endpoint, now, b.out);
    if (newIdentity) {
      // opened was made with the old private key. Accepting it would set up a session for an
      // identity that b no longer has, so it is dropped and no response is sent.
      EXPECT_EQ(taken, Drop::NoIdentity);
      EXPECT_TRUE(take(b).empty());
      continue;
    }
    EXPECT_EQ(taken, std::nullopt);
    pump();
    EXPECT_NE(a.peer->keypairs.current, nullptr) << "the response completed the handshake";
  }
}

}  // namespace lumaq::wg::test
