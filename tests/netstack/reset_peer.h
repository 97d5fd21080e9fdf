#pragma once
// A server on an interface that answers every connection's first bytes with a fixed answer and resets the
// connection the moment the answer is acknowledged, straight from lwIP, before the client's application
// could have read it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/inner_addr.h"
#include "netstack/lwip_c.h"
#include "lwip/tcp.h"

namespace lumaq::netstack {

struct Vif;

class ResetPeer {
 public:
  static Result<std::unique_ptr<ResetPeer>> open(const InnerAddr& addr, uint16_t port, std::vector<uint8_t> answer);
  // Connections answered and reset so far.
  int resets() const { return resets_.load(); }
  ~ResetPeer();

 private:
  ResetPeer() = default;
  static err_t accepted(void* arg, tcp_pcb* pcb, err_t err);
  static err_t received(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t sent(void* arg, tcp_pcb* pcb, u16_t len);

  std::shared_ptr<Vif> vif_;  // core lock
  tcp_pcb* pcb_ = nullptr;    // core lock
  std::vector<uint8_t> answer_;
  std::atomic<int> resets_{0};
};

}  // namespace lumaq::netstack
