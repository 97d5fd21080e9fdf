/*
 * Turns the key=value configuration text into changes of the core and the device's settings, and
 * writes both back as text. For a set, each line becomes a Setting through its key's index in
 * kKeys, and one Setter applies it before the next line is read; a ready Config goes to the Setter
 * directly. The Setter remembers the section between settings, so order matters: the first
 * public_key ends the device's part for good. What is left for the device to do is gathered in
 * effects and returned only when the whole operation succeeds.
 */
#include "wireguard/uapi.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <type_traits>

#include <sodium.h>

#include "base/random.h"

namespace lumaq::wg {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be the number: "80x" stops before its end, and 65536 is out of range for
  // uint16_t. A sign or leading space is refused too, as from_chars skips neither for unsigned
  // types.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The line keys, in the order of Setting's alternatives.
constexpr std::string_view kKeys[] = {
    "private_key",         "listen_port", "fwmark",           "replace_peers", "public_key",
    "update_only",         "remove",      "preshared_key",    "endpoint",      "persistent_keepalive_interval",
    "replace_allowed_ips", "allowed_ip",  "protocol_version",
};
// This checks the count only; two keys swapped in kKeys would still compile and give lines the
// wrong meaning.
static_assert(std::size(kKeys) == std::variant_size_v<Setting>);

// The index of a setting's type among Setting's alternatives.
template <class T, size_t I = 0>
constexpr size_t indexOf() {
  // The constexpr branch stops the recursion at the match; a plain if would go on instantiating
  // past the variant's last alternative and not compile.
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Setting>, T>) {
    return I;
  } else {
    return indexOf<T, I + 1>();
  }
}
constexpr size_t kPublicKey = indexOf<set::PublicKey>();  // the first index past the device's lines

size_t indexOfKey(std::string_view key) {
  // An unknown key gives std::size(kKeys), one past the last index, which callers must test before
  // using it as an index.
  return static_cast<size_t>(std::find(std::begin(kKeys), std::end(kKeys), key) - std::begin(kKeys));
}

// A line that does not belong to the section it stands in.
Error misplaced(bool inPeer, std::string_view key) {
  return Error(fmt::format("invalid UAPI {} key: {}", inPeer ? "peer" : "device", key));
}
// A public_key fits anywhere, since it opens the first peer as well as the next. With kPublicKey
// at 4, listen_port (1) fits only outside a peer and endpoint (8) only inside one.
bool belongs(size_t index, bool inPeer) { return index == kPublicKey || (index > kPublicKey) == inPeer; }

Status requireTrue(std::string_view key, std::string_view value) {
  if (value == "true") return {};
  return failf("failed to set {}: invalid value {:?}", key, std::string(value));
}

Result<Key> hexKeyLine(std::string_view key, std::string_view value) {
  auto k = parseHexKey(value);
  // The message names the line but not its value, which may be a private or preshared key.
  if (!k) return fail(wrap(fmt::format("failed to set {}", key), Error("invalid key")));
  return *k;
}

// The value of a line whose key belongs where it stands.
Result<Setting> parseValue(size_t index, std::string_view key, std::string_view value) {
  switch (index) {
    case indexOf<set::PrivateKey>():
    case indexOf<set::PublicKey>():
    case indexOf<set::PresharedKey>(): {
      auto k = hexKeyLine(key, value);
      if (!k) return fail(k.error());
      if (index == indexOf<set::PrivateKey>()) return set::PrivateKey{*k};
      if (index == indexOf<set::PublicKey>()) return set::PublicKey{*k};
      return set::PresharedKey{*k};
    }
    case indexOf<set::ListenPort>(): {
      auto port = parseNumber<uint16_t>(value);
      if (!port) return failf("failed to parse listen_port: invalid port {:?}", std::string(value));
      return set::ListenPort{*port};
    }
    case indexOf<set::Fwmark>(): {
      auto mark = parseNumber<uint32_t>(value);
      if (!mark) return failf("failed to parse fwmark: invalid mark {:?}", std::string(value));
      return set::Fwmark{*mark};
    }
    case indexOf<set::PeerEndpoint>(): {
      auto e = parseEndpoint(value);
      if (!e) return fail(e.error());
      return set::PeerEndpoint{*e};
    }
    case indexOf<set::PersistentKeepalive>(): {
      auto secs = parseNumber<uint16_t>(value);
      if (!secs) return failf("failed to set persistent_keepalive_interval: invalid interval {:?}", std::string(value));
      return set::PersistentKeepalive{*secs};
    }
    case indexOf<set::AllowedIp>(): {
      auto p = Prefix::parse(value);
      if (!p) return failf("failed to set allowed_ip: invalid prefix {:?}", std::string(value));
      return set::AllowedIp{*p};
    }
    case indexOf<set::ProtocolVersion>():
      if (value != "1") return failf("invalid UAPI protocol version: {}", std::string(value));
      return set::ProtocolVersion{};
    default:  // the lines whose only value is "true"
      // Four keys arrive here: replace_peers, update_only, remove and replace_allowed_ips. A new
      // key that carries a value needs its own case above, or it would be held to "true" and read
      // as ReplaceAllowedIps.
      if (auto ok = requireTrue(key, value); !ok) return fail(ok.error());
      if (index == indexOf<set::ReplacePeers>()) return set::ReplacePeers{};
      if (index == indexOf<set::UpdateOnly>()) return set::UpdateOnly{};
      if (index == indexOf<set::Remove>()) return set::Remove{};
      return set::ReplaceAllowedIps{};
  }
}

// Joins several lambdas into one overload set for std::visit, which picks the one that matches the
// alternative held.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// One set operation in progress. A peer section whose peer is not to be
// touched (our own key, removed, or update_only for a new one) is still
// read setting by setting, so its errors are reported the same way.
class Setter {
 public:
  Setter(Core& core, DeviceSettings& settings) : core_(core), settings_(settings) {}

  bool inPeer() const { return inPeer_; }

  Status apply(const Setting& s) {
    // Text lines were already checked in parseLine, but a Config's settings reach this point
    // unchecked.
    if (!belongs(s.index(), inPeer_)) return fail(misplaced(inPeer_, kKeys[s.index()]));
    std::visit(Overloaded{
                   [&](const set::PrivateKey& v) { core_.setPrivateKey(v.key); },
                   [&](const set::ListenPort& v) {
                     // The comparison has to come before the assignment, and |= keeps an earlier
                     // change: with 1 stored, lines for 2 and 2 again still leave the flag set.
                     effects.listenPortChanged |= v.port != settings_.listenPort;
                     settings_.listenPort = v.port;
                   },
                   [&](const set::Fwmark& v) {
                     effects.fwmarkChanged |= v.mark != settings_.fwmark;
                     settings_.fwmark = v.mark;
                   },
                   [&](const set::ReplacePeers&) { core_.removeAllPeers(); },
                   [&](const set::PublicKey& v) { openPeer(v.key); },
                   [&](const set::UpdateOnly&) {
                     // The peer was already added when its section opened, so update_only takes it
                     // out again if it was new. Settings applied to it before this line go with
                     // it.
                     if (created_ && peer_) {
                       core_.removePeer(key_);
                       peer_ = nullptr;
                     }
                   },
                   [&](const set::Remove&) {
                     if (peer_) core_.removePeer(key_);
                     // With peer_ cleared, the rest of the section is still checked but changes
                     // nothing, and the removed peer is not reached through the old pointer.
                     peer_ = nullptr;
                   },
                   [&](const set::PresharedKey& v) {
                     if (peer_) core_.setPresharedKey(*peer_, v.key);
                   },
                   [&](const set::PeerEndpoint& v) {
                     if (peer_) peer_->endpoint = v.endpoint;
                   },
                   [&](const set::PersistentKeepalive& v) {
                     if (!peer_) return;
                     // Only a step from zero counts: 0 to 25 queues the key, 25 to 10 does not.
                     // The old interval must therefore be read before it is overwritten.
                     if (peer_->persistentKeepalive == 0 && v.seconds != 0) effects.keepaliveNow.push_back(key_);
                     peer_->persistentKeepalive = v.seconds;
                   },
                   [&](const set::ReplaceAllowedIps&) {
                     // The peer itself stays open here, so allowed_ip lines that follow build its
                     // new list.
                     if (peer_) core_.allowedIps().removePeer(peer_);
                   },
                   [&](const set::AllowedIp& v) {
                     if (peer_) core_.allowedIps().insert(v.prefix, peer_);
                   },
                   [&](const set::ProtocolVersion&) {},
               },
               s);
    return {};
  }

  SetEffects effects;

 private:
  void openPeer(const Key& k) {
    inPeer_ = true;
    key_ = k;
    // This must be asked before addPeer, after which a new peer could no longer be told from one
    // that was there already.
    created_ = !core_.findPeer(k);
    peer_ = core_.addPeer(k);
  }

  Core& core_;
  DeviceSettings& settings_;
  // Set by the first public_key and not reset, so a device line after it is refused for the rest
  // of the operation.
  bool inPeer_ = false;
  Key key_;
  bool created_ = false;
  PeerState* peer_ = nullptr;  // nullptr: settings are checked, not applied
};

// One line's setting, read where it stands.
Result<Setting> parseLine(std::string_view key, std::string_view value, bool inPeer) {
  const size_t index = indexOfKey(key);
  // The unknown key is tested first because its index, 13, lies above kPublicKey and would pass
  // for a peer's line. The value is not looked at until the key has been accepted.
  if (index == std::size(kKeys) || !belongs(index, inPeer)) return fail(misplaced(inPeer, key));
  return parseValue(index, key, value);
}

// The inverse of parseValue. The generic lambda at the end serves the settings without a value, so
// a new type that carries one needs its own lambda or would be written as "true".
std::string valueText(const Setting& s) {
  return std::visit(Overloaded{
                        [](const set::PrivateKey& v) { return hexOf(v.key.b); },
                        [](const set::ListenPort& v) { return std::to_string(v.port); },
                        [](const set::Fwmark& v) { return std::to_string(v.mark); },
                        [](const set::PublicKey& v) { return hexOf(v.key.b); },
                        [](const set::PresharedKey& v) { return hexOf(v.key.b); },
                        [](const set::PeerEndpoint& v) { return v.endpoint.str(); },
                        [](const set::PersistentKeepalive& v) { return std::to_string(v.seconds); },
                        [](const set::AllowedIp& v) { return v.prefix.str(); },
                        [](const set::ProtocolVersion&) { return std::string("1"); },
                        [](const auto&) { return std::string("true"); },
                    },
                    s);
}

}  // namespace

std::optional<Key> parseHexKey(std::string_view text) {
  // The interface writes keys in lower case only; sodium_hex2bin alone would take upper case too.
  if (text.size() != 2 * kKeySize || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  Key k;
  size_t written = 0;
  // No characters are to be skipped and no end pointer is passed, so sodium_hex2bin fails unless
  // it consumes the whole text.
  if (sodium_hex2bin(k.b.data(), k.b.size(), text.data(), text.size(), nullptr, &written, nullptr) != 0 ||
      written != k.b.size()) {
    return std::nullopt;
  }
  return k;
}

Result<Endpoint> parseEndpoint(std::string_view text) {
  auto e = Endpoint::parse(text);
  if (!e) return failf("failed to set endpoint {}: invalid endpoint", std::string(text));
  return *e;
}

Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, const Config& config) {
  Setter setter(core, settings);
  for (const Setting& s : config) {
    if (auto ok = setter.apply(s); !ok) return std::unexpected(ok.error());
  }
  // effects is a member, not a local variable, so without std::move the return would copy it.
  return std::move(setter.effects);
}

Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, std::string_view text) {
  Setter setter(core, settings);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // For "a=1\nb=2" the line is "a=1" and "b=2" remains. Without a line break find gives npos,
    // substr takes everything, and the last line needs no break of its own.
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An empty line ends the operation.
    if (line.empty()) break;
    // The first "=" divides the line, so a value may hold more of them, and "fwmark=" has an empty
    // value that parseNumber refuses.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return failf("failed to parse line {:?}: no \"=\"", std::string(line));
    // inPeer is asked anew for each line, because the line applied just before may have opened a
    // peer.
    auto s = parseLine(line.substr(0, eq), line.substr(eq + 1), setter.inPeer());
    if (!s) return std::unexpected(s.error());
    if (auto ok = setter.apply(*s); !ok) return std::unexpected(ok.error());
  }
  return std::move(setter.effects);
}

std::string configText(const Config& config) {
  std::string text;
  for (const Setting& s : config) text += fmt::format("{}={}\n", kKeys[s.index()], valueText(s));
  return text;
}

// The result holds the private key and the preshared keys, so it is a secret. It can't be fed back
// to applyConfig as it stands: lines such as tx_bytes are not in kKeys and would be refused.
std::string describeConfig(const Core& core, const DeviceSettings& settings) {
  std::string s;
  if (core.privateKey()) s += "private_key=" + hexOf(core.privateKey()->b) + "\n";
  if (settings.listenPort != 0) s += fmt::format("listen_port={}\n", settings.listenPort);
  if (settings.fwmark != 0) s += fmt::format("fwmark={}\n", settings.fwmark);
  for (const auto& [_, peer] : core.peers()) {
    // A peer without a handshake yet reports zero in both time lines.
    const auto handshake = peer->lastHandshakeWall.value_or(Duration{});
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(handshake);
    s += "public_key=" + hexOf(peer->publicKey.b) + "\n";
    s += "preshared_key=" + hexOf(peer->presharedKey.b) + "\n";
    s += "protocol_version=1\n";
    if (peer->endpoint) s += "endpoint=" + peer->endpoint->str() + "\n";
    // One moment split in two: the whole seconds, then what remains after them.
    s += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", secs.count(),
                     (handshake - secs).count());
    s += fmt::format("tx_bytes={}\nrx_bytes={}\n", peer->txBytes, peer->rxBytes);
    s += fmt::format("persistent_keepalive_interval={}\n", peer->persistentKeepalive);
    // Prefixes are kept in the core's table rather than in the peer, so they are looked up by the
    // peer's pointer.
    for (const Prefix& p : core.allowedIps().prefixesOf(peer.get())) s += "allowed_ip=" + p.str() + "\n";
  }
  return s;
}

}  // namespace lumaq::wg
