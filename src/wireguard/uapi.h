#pragma once
// The cross-platform configuration text: "set" (key=value lines, device
// lines before the first public_key, that peer's lines after it) and "get".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "wireguard/core.h"

namespace lumaq::wg {

// What the device itself holds beside the core.
struct DeviceSettings {
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
};

// What a set asks of the device beyond the core's state.
struct SetEffects {
  bool listenPortChanged = false;
  bool fwmarkChanged = false;
  // Peers whose persistent keepalive was just switched on: one goes out now.
  std::vector<Key> keepaliveNow;
};

// One line of a set operation as a value, named as the line's key.
namespace set {
struct PrivateKey {
  Key key;
};
struct ListenPort {
  uint16_t port = 0;
};
struct Fwmark {
  uint32_t mark = 0;
};
struct ReplacePeers {};
struct PublicKey {
  Key key;
};
struct UpdateOnly {};
struct Remove {};
struct PresharedKey {
  Key key;
};
struct PeerEndpoint {
  Endpoint endpoint;
};
struct PersistentKeepalive {
  uint16_t seconds = 0;
};
struct ReplaceAllowedIps {};
struct AllowedIp {
  Prefix prefix;
};
struct ProtocolVersion {};
}  // namespace set

// The device's lines come first, up to ReplacePeers; a PublicKey opens that
// peer's section, and the lines after it belong to the peer.
using Setting = std::variant<set::PrivateKey, set::ListenPort, set::Fwmark, set::ReplacePeers, set::PublicKey,
                             set::UpdateOnly, set::Remove, set::PresharedKey, set::PeerEndpoint,
                             set::PersistentKeepalive, set::ReplaceAllowedIps, set::AllowedIp, set::ProtocolVersion>;
// A whole set operation, in the order its lines would have.
using Config = std::vector<Setting>;

// 64 lowercase hexadecimal digits.
std::optional<Key> parseHexKey(std::string_view text);

// The value of an "endpoint" line, refused as that line is.
Result<Endpoint> parseEndpoint(std::string_view text);

// Applies the settings in order; the first refused one (a device's line in a
// peer's section, or the reverse) ends the operation with its reason, and
// the ones before it stay applied.
Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, const Config& config);
// The same for the text: each line is read and applied in turn.
Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, std::string_view text);

// The "set" text of the settings, a line each; a private key's line holds
// the key, so such a text is a secret.
std::string configText(const Config& config);

// The "get" text.
std::string describeConfig(const Core& core, const DeviceSettings& settings);

}  // namespace lumaq::wg
