#include "wireguard/core.h"

namespace lumaq::wg {

void Core::dropKeypair(std::unique_ptr<Keypair>& keypair) {
  if (!keypair) return;
  indices_.remove(keypair->localIndex);
  keypair.reset();  // the keys wipe themselves
}

void Core::dropKeypairs(PeerState& peer) {
  dropKeypair(peer.keypairs.previous);
  dropKeypair(peer.keypairs.current);
  dropKeypair(peer.keypairs.next);
}

// The responder may not send on a new session until the initiator has shown
// that it has it too: its first packet on it moves next to current.
bool Core::confirmNext(PeerState& peer, const Keypair* used) {
  Keypairs& k = peer.keypairs;
  if (!k.next || k.next.get() != used) return false;
  dropKeypair(k.previous);
  k.previous = std::move(k.current);
  k.current = std::move(k.next);
  return true;
}

}  // namespace lumaq::wg
