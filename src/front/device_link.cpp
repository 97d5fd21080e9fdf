/*
 * Checks the address chosen for a further device and packs key, address and nodes into an
 * invitation link.
 */
#include "front/device_link.h"

namespace lumaq::front {
namespace {

const InnerAddr kInvitationPrefix = InnerAddr::v4({10, 91, 0, 0});
constexpr int kInvitationPrefixBits = 16;
constexpr int64_t kLinkVersion = 1;

}  // namespace

std::optional<InnerAddr> invitationAddress(std::string_view text) {
  auto a = InnerAddr::parse(text);
  if (!a || !a->is4() || !a->inPrefix4(kInvitationPrefix, kInvitationPrefixBits)) return std::nullopt;
  return a;
}

invite::Link deviceLinkFor(std::string key, InnerAddr ip, std::vector<invite::Node> nodes) {
  return invite::Link{.Version = kLinkVersion, .Key = std::move(key), .IP = ip, .Nodes = std::move(nodes)};
}

}  // namespace lumaq::front
