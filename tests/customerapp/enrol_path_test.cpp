/*
 * Checks that the enrolment path carries the number in the query and the key and name in the
 * fragment, both escaped byte by byte, so that é gives %C3%A9 and a space gives +.
 */
#include "customerapp/enrol_path.h"

#include <gtest/gtest.h>

namespace lumaq::customerapp {
namespace {

TEST(EnrolPath, EscapesKeyAndName) {
  struct Case {
    int64_t gen;
    const char* key;
    const char* name;
    const char* want;
  } cases[] = {
      {3, "ab+c/d=", "my pc", "/?setup=3#enrol?key=ab%2Bc%2Fd%3D&name=my+pc"},
      {0, "AZaz09-_.~", "x&y=z#", "/?setup=0#enrol?key=AZaz09-_.~&name=x%26y%3Dz%23"},
      {12, "k", "caf\xc3\xa9", "/?setup=12#enrol?key=k&name=caf%C3%A9"},
      {1, "", "", "/?setup=1#enrol?key=&name="},
  };
  for (const auto& c : cases) EXPECT_EQ(enrolPathFor(c.gen, c.key, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace lumaq::customerapp
