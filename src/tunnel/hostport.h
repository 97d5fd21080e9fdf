#pragma once
// Splitting "host:port" the way endpoints and dial addresses are written:
// the port follows the last colon, and a host with colons (IPv6) is in
// square brackets, which are removed.
#include <string_view>

#include "base/error.h"

namespace lumaq::tunnel {

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// Fails with "address <text>: <why>" (just "<why>" for an empty text), where why
// is "missing port in address", "too many colons in address",
// "missing ']' in address", "unexpected '[' in address" or
// "unexpected ']' in address". The port is not examined.
Result<HostPort> splitHostPort(std::string_view text);

}  // namespace lumaq::tunnel
