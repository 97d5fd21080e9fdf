#pragma once
// The saved set-up as it lives in memory, and its JSON text: one compact
// object, "device_key" only when set, "device_ip" always, "nodes" only when
// there are any, "pending" only during an enrolment.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/inner_addr.h"
#include "base/secret_text.h"
#include "invite/link.h"

namespace lumaq::customerapp {

// An enrolment under way.
struct pending {
  invite::Link Link;
  SecretText DeviceKey;  // the key made for this device when the invitation was taken
  InnerAddr DeviceIP;    // unset until the panel's answer names it
};

struct state {
  SecretText DeviceKey;  // empty while this computer is not set up
  InnerAddr DeviceIP;
  std::vector<invite::Node> Nodes;
  std::optional<pending> Pending;
};

std::string encodeState(const state& st);
// Any one JSON object with these members, matched without regard to case.
Result<state> decodeState(std::string_view text);

}  // namespace lumaq::customerapp
