#pragma once
// What one call into the core asks its caller to do: datagrams to send,
// each to an endpoint, and decrypted inner packets to hand to the stack.
// The caller keeps one Outbox and clears it after acting on it, so once its
// buffer has grown no packet costs an allocation.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "wireguard/constants.h"
#include "wireguard/endpoint.h"

namespace lumaq::wg {

class Outbox {
 public:
  struct Datagram {
    Endpoint to;
    size_t offset;
    size_t size;
  };
  struct Packet {
    size_t offset;
    size_t size;
  };

  // Room for one more datagram or packet; the span is valid until the next add.
  std::span<uint8_t> addDatagram(const Endpoint& to, size_t size);
  std::span<uint8_t> addPacket(size_t size);
  // The last packet, shortened or taken back.
  void trimLastPacket(size_t size) { packets_.back().size = size; }
  void dropLastPacket() { packets_.pop_back(); }
  std::span<uint8_t> lastPacket() { return bytes(packets_.back().offset, packets_.back().size); }

  const std::vector<Datagram>& datagrams() const { return datagrams_; }
  const std::vector<Packet>& packets() const { return packets_; }
  std::span<const uint8_t> bytesOf(const Datagram& d) const { return {buf_.get() + d.offset, d.size}; }
  std::span<const uint8_t> bytesOf(const Packet& p) const { return {buf_.get() + p.offset, p.size}; }
  bool empty() const { return datagrams_.empty() && packets_.empty(); }
  void clear();

 private:
  size_t reserve(size_t size);
  std::span<uint8_t> bytes(size_t offset, size_t size) { return {buf_.get() + offset, size}; }

  std::unique_ptr<uint8_t[]> buf_;
  size_t capacity_ = 0;
  size_t used_ = 0;
  std::vector<Datagram> datagrams_;
  std::vector<Packet> packets_;
};

}  // namespace lumaq::wg
