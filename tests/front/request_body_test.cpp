#include "front/request_body.h"

#include <gtest/gtest.h>

namespace lumaq::front {
namespace {

TEST(RequestBody, ReadsTheMemberOfTheFirstValue) {
  EXPECT_EQ(readMember(R"({"inner_ip":"10.91.0.9"})", "inner_ip"), "10.91.0.9");
  EXPECT_EQ(readMember(R"({"INNER_IP":"x","other":1})", "inner_ip"), "x");
  EXPECT_EQ(readMember(R"({})", "link"), "");
  EXPECT_EQ(readMember(R"({"link":null})", "link"), "");
  EXPECT_EQ(readMember(R"({"link":"a"} and more, not JSON)", "link"), "a");
  EXPECT_EQ(readMember("null", "link"), "");
}

TEST(RequestBody, RefusesWhatIsNotSuchAValue) {
  for (const char* body : {R"({"inner_ip":10})", R"({"inner_ip":"10.91.0.9")", "[]", "", "   ", "\"x\""}) {
    EXPECT_FALSE(readMember(body, "inner_ip")) << body;
  }
}

}  // namespace
}  // namespace lumaq::front
