/*
 * Checks the order in which NodeChoice offers the panel's nodes for dialing. Each table case
 * builds a fresh choice, replays its events in the order written, then compares order() and
 * current() with the expected values. The order is the node list rotated to start at the current
 * node, with nodes whose failure is less than 60 seconds old moved to the end. An answer or a
 * switch moves the current node, a failure alone does not, and node numbers outside the list
 * change nothing.
 */
#include "customerapp/node_order.h"

#include <gtest/gtest.h>

namespace lumaq::customerapp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// One thing the dialer or the health loop tells the choice, `ago` before the order is asked for.
struct Event {
  enum Kind { Answered, Failed, SwitchedTo } kind;
  int64_t node;
  // Read for Failed only; answers and switches are passed on without a time.
  SteadyClock::duration ago = {};
};

struct ChoiceCase {
  const char* name;
  int64_t nodes;
  std::vector<Event> events;
  std::vector<int64_t> order;
  int64_t current;
};

TEST(NodeChoice, Table) {
  using E = Event;
  // With 4 nodes and an answer from node 2 the rotation is 2, 3, 0, 1; a failure of node 3 one
  // second ago then moves it behind the others, giving 2, 0, 1, 3. When every node is down, the
  // plain rotation comes back.
  const ChoiceCase cases[] = {
      {"no nodes", 0, {}, {}, 0},
      {"one node", 1, {}, {0}, 0},
      {"a new tunnel starts at node 0", 3, {}, {0, 1, 2}, 0},
      {"rotates from the node a dial reached", 4, {{E::Answered, 2}}, {2, 3, 0, 1}, 2},
      {"down node goes last", 4, {{E::Answered, 2}, {E::Failed, 3, seconds(1)}}, {2, 0, 1, 3}, 2},
      {"the down ones keep their rotated order", 4, {{E::Failed, 0}, {E::Failed, 1, seconds(10)}}, {2, 3, 0, 1}, 0},
      {"current down goes last, and stays current", 3, {{E::Failed, 0}}, {1, 2, 0}, 0},
      {"mark just under the limit still counts", 3, {{E::Failed, 1, seconds(60) - milliseconds(1)}}, {0, 2, 1}, 0},
      {"lapsed mark takes its rotated place", 4, {{E::Answered, 1}, {E::Failed, 2, seconds(60)}}, {1, 2, 3, 0}, 1},
      {"long lapsed mark",
       4,
       {{E::Answered, 1}, {E::Failed, 2, seconds(3600)}, {E::Failed, 3, seconds(5)}},
       {1, 2, 0, 3},
       1},
      {"all down starts at current",
       3,
       {{E::Answered, 1}, {E::Failed, 0, seconds(1)}, {E::Failed, 1, seconds(2)}, {E::Failed, 2, seconds(3)}},
       {1, 2, 0},
       1},
      {"an answer clears the mark", 3, {{E::Failed, 1}, {E::Answered, 1}}, {1, 2, 0}, 1},
      {"the latest failure counts", 3, {{E::Failed, 1, seconds(90)}, {E::Failed, 1, seconds(10)}}, {0, 2, 1}, 0},
      {"fail-over: the old node marked, the found one in use", 3, {{E::Failed, 0}, {E::SwitchedTo, 2}}, {2, 1, 0}, 2},
      {"a switch keeps the found node's own mark", 3, {{E::Failed, 1}, {E::SwitchedTo, 1}}, {2, 0, 1}, 1},
      {"nodes outside the list are ignored", 2, {{E::Failed, 7}, {E::Answered, 5}, {E::SwitchedTo, -1}}, {0, 1}, 0},
  };
  // One instant serves both the failures and the query, so the cases at 60 seconds and one
  // millisecond less hit the limit exactly, however long the table takes.
  const auto now = SteadyClock::now();
  for (const auto& c : cases) {
    NodeChoice choice(c.nodes);
    for (const Event& e : c.events) {
      if (e.kind == Event::Answered) choice.answered(e.node);
      if (e.kind == Event::Failed) choice.failed(e.node, now - e.ago);
      if (e.kind == Event::SwitchedTo) choice.switchTo(e.node);
    }
    EXPECT_EQ(choice.order(now), c.order) << c.name;
    EXPECT_EQ(choice.current(), c.current) << c.name;
  }
}

TEST(NodeChoice, DownOnlyWithAFreshMark) {
  const auto now = SteadyClock::now();
  NodeChoice choice(3);
  choice.failed(0, now - seconds(59));
  // Exactly 60 seconds old is already lapsed, so isDown says no although down() still holds the
  // entry.
  choice.failed(1, now - seconds(60));
  EXPECT_TRUE(choice.isDown(0, now));
  EXPECT_FALSE(choice.isDown(1, now));
  EXPECT_FALSE(choice.isDown(2, now));
  EXPECT_EQ(choice.down().size(), 2u) << "a lapsed mark stays until an answer or a new tunnel";
}

}  // namespace
}  // namespace lumaq::customerapp
