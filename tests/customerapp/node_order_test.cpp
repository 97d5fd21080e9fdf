#include "customerapp/node_order.h"

#include <gtest/gtest.h>

#include <utility>

namespace lumaq::customerapp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct OrderCase {
  const char* name;
  int64_t n;
  int64_t current;
  std::vector<std::pair<int64_t, SteadyClock::duration>> marks;  // node, how long ago it failed
  std::vector<int64_t> want;
};

TEST(NodeOrder, Table) {
  const OrderCase cases[] = {
      {"no nodes", 0, 0, {}, {}},
      {"one node", 1, 0, {}, {0}},
      {"rotates from current", 4, 2, {}, {2, 3, 0, 1}},
      {"down node goes last", 4, 2, {{3, seconds(1)}}, {2, 0, 1, 3}},
      {"current down goes last", 3, 0, {{0, seconds(0)}}, {1, 2, 0}},
      {"mark just under the limit still counts", 3, 0, {{1, seconds(60) - milliseconds(1)}}, {0, 2, 1}},
      {"lapsed mark takes its rotated place", 4, 1, {{2, seconds(60)}}, {1, 2, 3, 0}},
      {"long lapsed mark", 4, 1, {{2, seconds(3600)}, {3, seconds(5)}}, {1, 2, 0, 3}},
      {"all down starts at current", 3, 1, {{0, seconds(1)}, {1, seconds(2)}, {2, seconds(3)}}, {1, 2, 0}},
      {"marks of unknown nodes are ignored", 2, 0, {{7, seconds(1)}}, {0, 1}},
  };
  const auto now = SteadyClock::now();
  for (const auto& c : cases) {
    DownMap down;
    for (auto [node, ago] : c.marks) down[node] = now - ago;
    EXPECT_EQ(nodeOrder(c.n, c.current, down, now), c.want) << c.name;
  }
}

TEST(NodeOrder, IsDownOnlyWithAFreshMark) {
  const auto now = SteadyClock::now();
  DownMap down{{0, now - seconds(59)}, {1, now - seconds(60)}};
  EXPECT_TRUE(isDown(down, 0, now));
  EXPECT_FALSE(isDown(down, 1, now));
  EXPECT_FALSE(isDown(down, 2, now));
}

}  // namespace
}  // namespace lumaq::customerapp
