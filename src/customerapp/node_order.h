#pragma once
// Which panel node to try first: the current one, then the others in list
// order, with the nodes that failed recently moved to the back.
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

// True while less than kDownFor has passed since the node's mark.
bool isDown(const DownMap& down, int64_t node, SteadyClock::time_point now);

// Every node number of n once, starting at current and wrapping around;
// the nodes that are up first, then the down ones, each group in that
// rotated order. Empty when n is 0.
std::vector<int64_t> nodeOrder(int64_t n, int64_t current, const DownMap& down, SteadyClock::time_point now);

}  // namespace lumaq::customerapp
