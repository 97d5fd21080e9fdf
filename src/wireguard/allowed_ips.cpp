/*
 * Maps address prefixes to peers in one flat list, ordered by falling prefix length and scanned
 * from the front. Prefix::parse clears the host bits, which both matching and the duplicate test
 * in insert rely on. Peers are held as plain pointers, so removePeer has to run before a peer is
 * destroyed.
 */
#include "wireguard/allowed_ips.h"

#include <algorithm>
#include <charconv>

#include "platform/net.h"

namespace lumaq::wg {

std::optional<Prefix> Prefix::parse(std::string_view cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string host(cidr.substr(0, slash));
  const std::string_view bitsText = cidr.substr(slash + 1);
  Prefix p;
  if (inet_pton(AF_INET, host.c_str(), p.addr.data()) != 1) {
    if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) != 1) return std::nullopt;
    p.v6 = true;
  }
  unsigned bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // The number must use up the whole text, so "24x" is refused.
  if (bitsText.empty() || ec != std::errc() || end != bitsText.data() + bitsText.size()) return std::nullopt;
  if (bits > (p.v6 ? 128u : 32u)) return std::nullopt;
  p.bits = static_cast<uint8_t>(bits);
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned keep = bits > 8 * i ? std::min(8u, bits - 8 * i) : 0;
    p.addr[i] &= static_cast<uint8_t>(0xff00u >> keep);
  }
  return p;
}

bool Prefix::contains(bool isV6, const uint8_t* a) const {
  if (isV6 != v6) return false;
  const unsigned whole = bits / 8;
  for (unsigned i = 0; i < whole; ++i)
    if (a[i] != addr[i]) return false;
  const unsigned rest = bits % 8;
  // Also keeps a full-length prefix from reading past the address: /32 has whole = 4.
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xff00u >> rest);
  return (a[whole] & mask) == addr[whole];
}

std::string Prefix::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, addr.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

void AllowedIps::insert(const Prefix& prefix, PeerState* peer) {
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix == prefix; });
  if (same != entries_.end()) {
    same->peer = peer;
    // The entry's place still fits, as its length is unchanged, but it now counts as the new
    // peer's latest.
    same->order = nextOrder_++;
    return;
  }
  auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.prefix.bits < prefix.bits; });
  entries_.insert(at, Entry{prefix, peer, nextOrder_++});
}

void AllowedIps::removePeer(const PeerState* peer) {
  std::erase_if(entries_, [&](const Entry& e) { return e.peer == peer; });
}

PeerState* AllowedIps::lookup(bool isV6, const uint8_t* address) const {
  for (const Entry& e : entries_)
    if (e.prefix.contains(isV6, address)) return e.peer;
  return nullptr;
}

std::vector<Prefix> AllowedIps::prefixesOf(const PeerState* peer) const {
  std::vector<const Entry*> mine;
  for (const Entry& e : entries_)
    if (e.peer == peer) mine.push_back(&e);
  // The list is sorted by length, so the order of adding comes from the counter.
  std::sort(mine.begin(), mine.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
  std::vector<Prefix> out;
  for (const Entry* e : mine) out.push_back(e->prefix);
  return out;
}

}  // namespace lumaq::wg
