#pragma once
// Which panel node to try first: the current one, then the others in list
// order, with the nodes that failed recently moved to the back. No I/O: the
// callers dial and probe, and tell it what answered and when.
#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

#include "base/context.h"

namespace lumaq::customerapp {

// How long a node counts as down after it last failed.
inline constexpr std::chrono::seconds kDownFor{60};

// Node number → when it was last found not answering (monotonic clock).
using DownMap = std::map<int64_t, SteadyClock::time_point>;

// The choice among the nodes of one tunnel, numbered by their place in its
// list. A new tunnel starts a new one: node 0 in use, nothing down.
class NodeChoice {
 public:
  NodeChoice() = default;
  explicit NodeChoice(int64_t count) : count_(count) {}

  // Every node once, starting at the current one and wrapping around; the
  // nodes that are up first, then the down ones, each group in that
  // rotated order. Empty when there are no nodes.
  std::vector<int64_t> order(SteadyClock::time_point now) const;
  // True while less than kDownFor has passed since the node's mark.
  bool isDown(int64_t node, SteadyClock::time_point now) const;

  // A dial reached the node: it is the one in use, and up.
  void answered(int64_t node);
  // The node did not answer: down from now, wherever it stands.
  void failed(int64_t node, SteadyClock::time_point now);
  // The health loop found the node answering after the current one
  // stopped: it is the one in use, and an old mark of it stays.
  void switchTo(int64_t node);

  int64_t current() const { return current_; }
  const DownMap& down() const { return down_; }

 private:
  // Numbers outside the list come from no dial of this tunnel.
  bool known(int64_t node) const { return node >= 0 && node < count_; }

  int64_t count_ = 0;
  int64_t current_ = 0;
  DownMap down_;
};

}  // namespace lumaq::customerapp
