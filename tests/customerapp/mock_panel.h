#pragma once
// The mock panel of tests/e2e/mockpanel as a test fixture: real wireguard-go
// nodes in a namespace of their own, driven through its loopback control port.
// Linux tests start it as a child process (mock_panel_spawn.cpp); Windows tests
// under Wine ask a launcher on the host for one (mock_panel_launcher.cpp).
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/error.h"
#include "invite/link.h"

namespace lumaq::testing {

class MockPanel {
 public:
  // Why the panel cannot run here (not root, no TUN); empty when it can.
  static std::string unavailable();
  static Result<std::unique_ptr<MockPanel>> Start(int nodes);
  ~MockPanel();

  struct Invitation {
    int64_t id = 0;
    std::string ip;
    std::string link;
  };
  Result<Invitation> makeInvitation();
  Status expire(int64_t id);
  Status complete(int64_t id);
  Status toggles(std::string_view json);
  Status stopNode(int i);
  Status startNode(int i);
  // The node's UDP dropped both ways on the host loopback while it keeps running; and let through again.
  Status blockNode(int i);
  Status unblockNode(int i);
  // Oldest first; path "" for all.
  Result<boost::json::array> requests(std::string_view path);
  Status clearRequests();
  Result<boost::json::array> devices();

  const std::vector<invite::Node>& nodes() const { return nodes_; }

  // A control call: the parsed JSON answer of a 2xx, an error otherwise.
  Result<boost::json::value> control(std::string method, std::string path, std::string body = "");

 private:
  MockPanel() = default;
  // Takes the control address and the nodes from the line `panel.py up` prints.
  Status describe(std::string_view line);
  int pid_ = -1;
  int out_ = -1;
  std::string control_;
  std::vector<invite::Node> nodes_;
};

}  // namespace lumaq::testing
