#include "http/query.h"

#include <gtest/gtest.h>

namespace lumaq::http {
namespace {

TEST(Query, UnescapeRejectsBadEscapes) {
  EXPECT_EQ(queryUnescape("a+b%41%2f"), "a bA/");
  EXPECT_EQ(queryUnescape(""), "");
  EXPECT_FALSE(queryUnescape("%"));
  EXPECT_FALSE(queryUnescape("%4"));
  EXPECT_FALSE(queryUnescape("%G1"));
  EXPECT_FALSE(queryUnescape("a%"));
}

TEST(Query, CleanKeepsParsableQueriesAndDropsTheRest) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"y=1", "y=1"},
      {"b=2&a=1&b=1", "b=2&a=1&b=1"},  // already clean: order kept
      {"q=a+b%20c&x", "q=a+b%20c&x"},  // "+" and good escapes need nothing
      {"a=1;b=2", ""},                 // a semicolon spoils its pair
      {"z=1&a;=2", "z=1"},
      {"b=2&a=%41&c=%zz", "a=A&b=2"},  // bad escape: dropped, the rest sorted
      {"b=1&&a=2&%", "a=2&b=1"},       // empty pair and bare "%" dropped
      {"k&x=%", "k="},                 // a name without value is written with "="
      {"n=a b;&m=%E2%82%AC", "m=%E2%82%AC"},
      {"s=x+y&t=%", "s=x+y"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanQuery(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace lumaq::http
