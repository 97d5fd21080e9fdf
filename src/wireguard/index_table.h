#pragma once
// The session index table: the random 32-bit indices we hand out as our
// side's sender index, each naming a peer's pending handshake or one of its
// keypairs.
#include <cstdint>
#include <unordered_map>

namespace lumaq::wg {

struct Peer;
struct Keypair;

struct IndexEntry {
  Peer* peer = nullptr;
  Keypair* keypair = nullptr;  // nullptr: the peer's handshake
};

class IndexTable {
 public:
  // A fresh random index for the peer's handshake.
  uint32_t add(Peer* peer);
  // The handshake's index now names the session made from it.
  void bindKeypair(uint32_t index, Keypair* keypair);
  void remove(uint32_t index);
  const IndexEntry* find(uint32_t index) const;
  void clear() { table_.clear(); }

 private:
  std::unordered_map<uint32_t, IndexEntry> table_;
};

}  // namespace lumaq::wg
