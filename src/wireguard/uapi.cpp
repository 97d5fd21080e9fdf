#include "wireguard/uapi.h"

#include <charconv>

#include <sodium.h>

#include "base/random.h"

namespace lumaq::wg {

namespace {

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Status requireTrue(std::string_view key, std::string_view value) {
  if (value == "true") return {};
  return failf("failed to set {}: invalid value {:?}", key, std::string(value));
}

// One set operation in progress. A peer section whose peer is not to be
// touched (our own key, removed, or update_only for a new one) is still
// parsed line by line, so its errors are reported the same way.
class Setter {
 public:
  Setter(Core& core, DeviceSettings& settings) : core_(core), settings_(settings) {}

  Status line(std::string_view key, std::string_view value) {
    if (key == "public_key") return openPeer(value);
    return inPeer_ ? peerLine(key, value) : deviceLine(key, value);
  }

  SetEffects effects;

 private:
  Status deviceLine(std::string_view key, std::string_view value) {
    if (key == "private_key") {
      auto k = parseHexKey(value);
      if (!k) return fail(wrap("failed to set private_key", Error("invalid key")));
      core_.setPrivateKey(*k);
      return {};
    }
    if (key == "listen_port") {
      auto port = parseNumber<uint16_t>(value);
      if (!port) return failf("failed to parse listen_port: invalid port {:?}", std::string(value));
      effects.listenPortChanged |= *port != settings_.listenPort;
      settings_.listenPort = *port;
      return {};
    }
    if (key == "fwmark") {
      auto mark = parseNumber<uint32_t>(value);
      if (!mark) return failf("failed to parse fwmark: invalid mark {:?}", std::string(value));
      effects.fwmarkChanged |= *mark != settings_.fwmark;
      settings_.fwmark = *mark;
      return {};
    }
    if (key == "replace_peers") {
      if (auto ok = requireTrue(key, value); !ok) return ok;
      core_.removeAllPeers();
      return {};
    }
    return failf("invalid UAPI device key: {}", std::string(key));
  }

  Status openPeer(std::string_view value) {
    auto k = parseHexKey(value);
    if (!k) return fail(wrap("failed to set public_key", Error("invalid key")));
    inPeer_ = true;
    key_ = *k;
    created_ = !core_.findPeer(*k);
    peer_ = core_.addPeer(*k);
    return {};
  }

  Status peerLine(std::string_view key, std::string_view value) {
    if (key == "update_only") {
      if (auto ok = requireTrue(key, value); !ok) return ok;
      if (created_ && peer_) {
        core_.removePeer(key_);
        peer_ = nullptr;
      }
      return {};
    }
    if (key == "remove") {
      if (auto ok = requireTrue(key, value); !ok) return ok;
      if (peer_) core_.removePeer(key_);
      peer_ = nullptr;
      return {};
    }
    if (key == "preshared_key") {
      auto k = parseHexKey(value);
      if (!k) return fail(wrap("failed to set preshared_key", Error("invalid key")));
      if (peer_) core_.setPresharedKey(*peer_, *k);
      return {};
    }
    if (key == "endpoint") {
      auto e = Endpoint::parse(value);
      if (!e) return failf("failed to set endpoint {}: invalid endpoint", std::string(value));
      if (peer_) peer_->endpoint = *e;
      return {};
    }
    if (key == "persistent_keepalive_interval") {
      auto secs = parseNumber<uint16_t>(value);
      if (!secs) return failf("failed to set persistent_keepalive_interval: invalid interval {:?}", std::string(value));
      if (!peer_) return {};
      if (peer_->persistentKeepalive == 0 && *secs != 0) effects.keepaliveNow.push_back(key_);
      peer_->persistentKeepalive = *secs;
      return {};
    }
    if (key == "replace_allowed_ips") {
      if (auto ok = requireTrue(key, value); !ok) return ok;
      if (peer_) core_.allowedIps().removePeer(peer_);
      return {};
    }
    if (key == "allowed_ip") {
      auto p = Prefix::parse(value);
      if (!p) return failf("failed to set allowed_ip: invalid prefix {:?}", std::string(value));
      if (peer_) core_.allowedIps().insert(*p, peer_);
      return {};
    }
    if (key == "protocol_version") {
      if (value != "1") return failf("invalid UAPI protocol version: {}", std::string(value));
      return {};
    }
    return failf("invalid UAPI peer key: {}", std::string(key));
  }

  Core& core_;
  DeviceSettings& settings_;
  bool inPeer_ = false;
  Key key_;
  bool created_ = false;
  PeerState* peer_ = nullptr;  // nullptr: lines are checked, not applied
};

}  // namespace

std::optional<Key> parseHexKey(std::string_view text) {
  // The interface writes keys in lower case only; sodium_hex2bin alone would take upper case too.
  if (text.size() != 2 * kKeySize || text.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  Key k;
  size_t written = 0;
  if (sodium_hex2bin(k.b.data(), k.b.size(), text.data(), text.size(), nullptr, &written, nullptr) != 0 ||
      written != k.b.size()) {
    return std::nullopt;
  }
  return k;
}

Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, std::string_view text) {
  Setter setter(core, settings);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // An empty line ends the operation.
    if (line.empty()) break;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return failf("failed to parse line {:?}: no \"=\"", std::string(line));
    if (auto ok = setter.line(line.substr(0, eq), line.substr(eq + 1)); !ok) return std::unexpected(ok.error());
  }
  return std::move(setter.effects);
}

std::string describeConfig(const Core& core, const DeviceSettings& settings) {
  std::string s;
  if (core.privateKey()) s += "private_key=" + hexOf(core.privateKey()->b) + "\n";
  if (settings.listenPort != 0) s += fmt::format("listen_port={}\n", settings.listenPort);
  if (settings.fwmark != 0) s += fmt::format("fwmark={}\n", settings.fwmark);
  for (const auto& [_, peer] : core.peers()) {
    const auto handshake = peer->lastHandshakeWall.value_or(Duration{});
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(handshake);
    s += "public_key=" + hexOf(peer->publicKey.b) + "\n";
    s += "preshared_key=" + hexOf(peer->presharedKey.b) + "\n";
    s += "protocol_version=1\n";
    if (peer->endpoint) s += "endpoint=" + peer->endpoint->str() + "\n";
    s += fmt::format("last_handshake_time_sec={}\nlast_handshake_time_nsec={}\n", secs.count(),
                     (handshake - secs).count());
    s += fmt::format("tx_bytes={}\nrx_bytes={}\n", peer->txBytes, peer->rxBytes);
    s += fmt::format("persistent_keepalive_interval={}\n", peer->persistentKeepalive);
    for (const Prefix& p : core.allowedIps().prefixesOf(peer.get())) s += "allowed_ip=" + p.str() + "\n";
  }
  return s;
}

}  // namespace lumaq::wg
