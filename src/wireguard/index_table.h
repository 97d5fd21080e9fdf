#pragma once
// The session index table: the random 32-bit indices we hand out as our
// side's sender index, each naming a peer's pending handshake or one of its
// keypairs.
#include <cstdint>
#include <functional>
#include <unordered_map>

namespace lumaq::wg {

struct PeerState;
struct Keypair;

struct IndexEntry {
  PeerState* peer = nullptr;
  Keypair* keypair = nullptr;  // nullptr: the peer's handshake
};

class IndexTable {
 public:
  // Draws from the system's random source unless given another.
  explicit IndexTable(std::function<uint32_t()> random = {});
  // A fresh random index for the peer's handshake; never 0, which in a
  // message and in our state means "none".
  uint32_t add(PeerState* peer);
  // The handshake's index now names the session made from it.
  void bindKeypair(uint32_t index, Keypair* keypair);
  void remove(uint32_t index);
  const IndexEntry* find(uint32_t index) const;
  void clear() { table_.clear(); }

 private:
  std::function<uint32_t()> random_;
  std::unordered_map<uint32_t, IndexEntry> table_;
};

}  // namespace lumaq::wg
