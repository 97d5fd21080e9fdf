#pragma once
// A panel node inside the test's own process: our WireGuard tunnel on a
// given key and UDP port, and on its inner address, port 80, a tiny HTTP
// server whose answers come from the test. Peers are added as the test
// learns their keys; their endpoints come from their handshakes.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/inner_addr.h"
#include "netstack/listener.h"
#include "tunnel/tunnel.h"

namespace lumaq::testing {

struct NodeAnswer {
  unsigned status = 404;
  std::string body;
};

class PanelNode {
 public:
  using Handler = std::function<NodeAnswer(std::string_view method, std::string_view path)>;
  static Result<std::unique_ptr<PanelNode>> Start(std::string_view privateKey, InnerAddr addr, int port,
                                                  Handler handler);
  // A device may now reach the node with this key, from this inner address.
  Status allow(std::string_view publicKey, InnerAddr ip);

 private:
  PanelNode() = default;
  void serve();

  std::unique_ptr<tunnel::Tunnel> tn_;
  std::unique_ptr<netstack::Listener> listener_;
  std::shared_ptr<Handler> handler_;
  std::mutex mu_;
  std::vector<tunnel::Peer> peers_;  // mu_
};

}  // namespace lumaq::testing
