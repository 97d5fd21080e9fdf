/*
 * Converts endpoints to and from text and socket addresses, and to the bytes a cookie is bound to.
 * Address bytes keep network order throughout, while the port is held in host order and swapped
 * only at the sockaddr boundary. An IPv4 address fills the first four bytes of addr and leaves the
 * rest zero, which the defaulted equality relies on.
 */
#include "wireguard/endpoint.h"

#include <charconv>
#include <cstring>

namespace lumaq::wg {

namespace {

std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  if (s.empty() || s.size() > 5) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; "65536" passes the
  // length test and fails the range test. Port 0 is accepted.
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

}  // namespace

Endpoint Endpoint::ipv4(std::array<uint8_t, 4> a, uint16_t port) {
  Endpoint e;
  std::memcpy(e.addr.data(), a.data(), 4);
  e.port = port;
  return e;
}

std::optional<Endpoint> Endpoint::parse(std::string_view text) {
  // The last colon is the separator because IPv6 text has colons of its own: "[::1]:51820" splits
  // into "[::1]" and "51820".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  Endpoint e;
  e.port = *port;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::string_view zone;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      zone = host.substr(pct + 1);
      host = host.substr(0, pct);
      if (zone.empty()) return std::nullopt;
    }
    // inet_pton needs a terminated string, which a view into the middle of the text is not.
    const std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), e.addr.data()) != 1) return std::nullopt;
    e.v6 = true;
    if (!zone.empty()) {
      unsigned id = 0;
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), id);
      // A zone that is not wholly a number is looked up as an interface name. An unknown name
      // yields 0, so it is refused just like a literal "%0".
      if (ec != std::errc() || p != zone.data() + zone.size()) id = if_nametoindex(std::string(zone).c_str());
      if (id == 0) return std::nullopt;
      e.scope = id;
    }
    return e;
  }
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), e.addr.data()) != 1) return std::nullopt;
  return e;
}

std::optional<Endpoint> Endpoint::fromSockaddr(const sockaddr_storage& sa) {
  Endpoint e;
  if (sa.ss_family == AF_INET) {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
    std::memcpy(e.addr.data(), &s4.sin_addr, 4);
    e.port = ntohs(s4.sin_port);
    return e;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(e.addr.data(), &s6.sin6_addr, 16);
    e.port = ntohs(s6.sin6_port);
    e.scope = s6.sin6_scope_id;
    e.v6 = true;
    return e;
  }
  return std::nullopt;
}

socklen_t Endpoint::toSockaddr(sockaddr_storage& sa) const {
  // Clears the fields not set below, such as the IPv6 flow label, so no stale bytes reach the
  // system.
  std::memset(&sa, 0, sizeof sa);
  if (!v6) {
    auto& s4 = reinterpret_cast<sockaddr_in&>(sa);
    s4.sin_family = AF_INET;
    s4.sin_port = htons(port);
    std::memcpy(&s4.sin_addr, addr.data(), 4);
    return sizeof s4;
  }
  auto& s6 = reinterpret_cast<sockaddr_in6&>(sa);
  s6.sin6_family = AF_INET6;
  s6.sin6_port = htons(port);
  s6.sin6_scope_id = scope;
  std::memcpy(&s6.sin6_addr, addr.data(), 16);
  return sizeof s6;
}

std::string Endpoint::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  std::string host = buf;
  if (!v6) return host + ":" + std::to_string(port);
  if (scope != 0) host += "%" + std::to_string(scope);
  return "[" + host + "]:" + std::to_string(port);
}

std::array<uint8_t, 18> Endpoint::cookieBytes() const {
  std::array<uint8_t, 18> out{};
  std::memcpy(out.data(), addr.data(), v6 ? 16 : 4);
  const size_t at = v6 ? 16 : 4;
  // The port goes in high byte first, right behind the address: 51820 becomes CA 6C. For IPv4 that
  // fills 6 bytes and the other 12 stay zero.
  out[at] = static_cast<uint8_t>(port >> 8);
  out[at + 1] = static_cast<uint8_t>(port);
  return out;
}

}  // namespace lumaq::wg
