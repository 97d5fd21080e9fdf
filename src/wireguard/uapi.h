#pragma once
// The cross-platform configuration text: "set" (key=value lines, device
// lines before the first public_key, that peer's lines after it) and "get".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// 64 lowercase hexadecimal digits.
std::optional<Key> parseHexKey(std::string_view text);

// Applies the lines in order; the first refused one ends the operation with
// its reason, and the lines before it stay applied.
Result<SetEffects> applyConfig(Core& core, DeviceSettings& settings, std::string_view text);

// The "get" text.
std::string describeConfig(const Core& core, const DeviceSettings& settings);

}  // namespace lumaq::wg
