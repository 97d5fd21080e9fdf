/*
 * Hands out random non-zero indices and maps each to a peer, then to a keypair once bindKeypair
 * fills it in under the same index. Entries hold plain pointers, so remove must run before their
 * target is destroyed.
 */
#include "wireguard/index_table.h"

#include <span>

#include "wireguard/crypto.h"

namespace lumaq::wg {

namespace {

uint32_t randomIndex() {
  uint32_t index = 0;
  randomFill(std::span(reinterpret_cast<uint8_t*>(&index), sizeof index));
  return index;
}

}  // namespace

IndexTable::IndexTable(std::function<uint32_t()> random) : random_(random ? std::move(random) : randomIndex) {}

uint32_t IndexTable::add(PeerState* peer) {
  for (;;) {
    const uint32_t index = random_();
    // emplace leaves an existing entry untouched and reports false, so a collision leads to
    // another draw.
    if (index != 0 && table_.emplace(index, IndexEntry{peer, nullptr}).second) return index;
  }
}

void IndexTable::bindKeypair(uint32_t index, Keypair* keypair) {
  auto it = table_.find(index);
  if (it != table_.end()) it->second.keypair = keypair;
}

void IndexTable::remove(uint32_t index) { table_.erase(index); }

const IndexEntry* IndexTable::find(uint32_t index) const {
  auto it = table_.find(index);
  return it == table_.end() ? nullptr : &it->second;
}

}  // namespace lumaq::wg
