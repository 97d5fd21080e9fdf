/*
 * Remembers the node in use and when nodes failed; order ranks them from that, and the callers'
 * results update it.
 */
#include "customerapp/node_order.h"

namespace lumaq::customerapp {

bool NodeChoice::isDown(int64_t node, SteadyClock::time_point now) const {
  auto it = down_.find(node);
  return it != down_.end() && now - it->second < kDownFor;
}

std::vector<int64_t> NodeChoice::order(SteadyClock::time_point now) const {
  std::vector<int64_t> up;
  std::vector<int64_t> downs;
  for (int64_t i = 0; i < count_; ++i) {
    // With 3 nodes and current 1 this visits 1, 2, 0; if 1 is down, the result is 2, 0, 1.
    int64_t node = (current_ + i) % count_;
    (isDown(node, now) ? downs : up).push_back(node);
  }
  up.insert(up.end(), downs.begin(), downs.end());
  return up;
}

void NodeChoice::answered(int64_t node) {
  if (!known(node)) return;
  current_ = node;
  down_.erase(node);
}

void NodeChoice::failed(int64_t node, SteadyClock::time_point now) {
  if (known(node)) down_[node] = now;
}

void NodeChoice::switchTo(int64_t node) {
  if (known(node)) current_ = node;
}

}  // namespace lumaq::customerapp
