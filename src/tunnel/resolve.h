#pragma once
// Turns a peer's endpoint ("host:port") into the numeric form the WireGuard
// device takes: an IP literal is written back canonically without a lookup,
// a name is looked up with c-ares, IPv4 first.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::tunnel {

// How the name lookups of resolve are made.
struct ResolveSettings {
  // One limit for the IPv4 lookup and the any-family lookup together.
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  // c-ares lookup order ("f" hosts file, "b" DNS); empty takes the system's.
  std::string lookups;
  // DNS servers as "ip:port,..." instead of the system's; empty takes the system's.
  std::string servers;
  // Read the hosts file named by the environment variable CARES_HOSTS.
  bool hostsFromEnvironment = false;
};

// "v4:port" or "[v6]:port". Fails with the splitter's error for a text
// without a port or with a malformed host, and with "cannot look up <host>"
// when no lookup gives an address.
Result<std::string> resolve(std::string_view endpoint, const ResolveSettings& settings = {});

// The resolver a Tunnel uses for endpoints; tests put in their own.
using Resolver = std::function<Result<std::string>(std::string_view endpoint)>;

}  // namespace lumaq::tunnel
