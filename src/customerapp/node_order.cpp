#include "customerapp/node_order.h"

namespace lumaq::customerapp {

bool isDown(const DownMap& down, int64_t node, SteadyClock::time_point now) {
  auto it = down.find(node);
  return it != down.end() && now - it->second < kDownFor;
}

std::vector<int64_t> nodeOrder(int64_t n, int64_t current, const DownMap& down, SteadyClock::time_point now) {
  std::vector<int64_t> up;
  std::vector<int64_t> downs;
  if (n <= 0) return up;
  // A current index from an older, longer node list still starts the rotation inside this one.
  int64_t start = ((current % n) + n) % n;
  for (int64_t i = 0; i < n; ++i) {
    int64_t node = (start + i) % n;
    (isDown(down, node, now) ? downs : up).push_back(node);
  }
  up.insert(up.end(), downs.begin(), downs.end());
  return up;
}

}  // namespace lumaq::customerapp
