#include "wireguard/index_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumaq::wg {
namespace {

// The indices come from a scripted source: 0 ("none") and indices in use are drawn again.
TEST(IndexTable, NeverZeroNeverTwice) {
  struct Case {
    const char* name;
    std::vector<uint32_t> draws;
    std::vector<uint32_t> handedOut;
  } cases[] = {
      {"zero is skipped", {0, 0, 7}, {7}},
      {"an index in use is skipped", {7, 7, 0, 9}, {7, 9}},
      {"the largest is fine", {0xffffffff}, {0xffffffff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t next = 0;
    IndexTable table([&] { return c.draws.at(next++); });
    for (uint32_t want : c.handedOut) EXPECT_EQ(table.add(nullptr), want);
    EXPECT_EQ(next, c.draws.size());
    EXPECT_EQ(table.find(0), nullptr);
  }
}

}  // namespace
}  // namespace lumaq::wg
