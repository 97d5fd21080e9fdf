#pragma once
// Invitations that this computer makes for a further device.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/inner_addr.h"
#include "invite/link.h"

namespace lumaq::front {

// The address that a further device may be given: IPv4 inside 10.91.0.0/16,
// strictly parsed; every IPv6 form (a mapped IPv4 address too) is refused.
std::optional<InnerAddr> invitationAddress(std::string_view text);

// A version 1 link carrying the kept key, the new device's address and our nodes.
invite::Link deviceLinkFor(std::string key, InnerAddr ip, std::vector<invite::Node> nodes);

}  // namespace lumaq::front
