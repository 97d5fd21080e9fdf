#pragma once
// The window scale our stack offers. lwIP was built to offer a shift of 1 (windows up to 128 KiB), too
// little for a tunnel with a round trip of a millisecond; a connection of ours offers kReceiveScale instead
// (windows up to some 4 MiB, for a far node: see growing_window.h):
// every SYN that leaves an interface has its window scale option rewritten, and a connection on which the
// peer agreed to scaling is switched to that shift before it announces any scaled window (conn.cpp).
#include <cstdint>
#include <span>

namespace lumaq::netstack {

inline constexpr uint8_t kReceiveScale = 6;

// Sets the shift of the window scale option of an IPv4 TCP SYN to `shift` and mends the TCP checksum.
// False, leaving the packet as it was, when the packet is no such SYN or is malformed.
bool rewriteWindowScale(std::span<uint8_t> packet, uint8_t shift);

}  // namespace lumaq::netstack
