#pragma once
// Allowed IPs: which peer an inner address belongs to, by longest prefix.
// Outgoing packets are routed by their destination; decrypted ones must
// come from a source that maps back to the peer that sent them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumaq::wg {

struct PeerState;

struct Prefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // host bits cleared
  uint8_t bits = 0;

  // "a.b.c.d/n" or "addr/n" for IPv6; nullopt otherwise.
  static std::optional<Prefix> parse(std::string_view cidr);
  bool contains(bool isV6, const uint8_t* address) const;
  std::string str() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

class AllowedIps {
 public:
  // A prefix belongs to one peer; inserting it again moves it.
  void insert(const Prefix& prefix, PeerState* peer);
  void removePeer(const PeerState* peer);
  // The owner of the longest prefix holding the address, or nullptr.
  PeerState* lookup(bool isV6, const uint8_t* address) const;
  // The peer's prefixes, in the order they were added.
  std::vector<Prefix> prefixesOf(const PeerState* peer) const;

 private:
  struct Entry {
    Prefix prefix;
    PeerState* peer;
    uint64_t order;
  };
  // Longest prefixes first, so the first match wins. Peers have few
  // prefixes, so a scan beats a trie's pointer chasing.
  std::vector<Entry> entries_;
  uint64_t nextOrder_ = 0;
};

}  // namespace lumaq::wg
