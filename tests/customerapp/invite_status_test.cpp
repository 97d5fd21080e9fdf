/*
 * Checks how the panel's status answer is read, once strictly as a whole and once for the device
 * address alone.
 */
#include "customerapp/invite_status.h"

#include <gtest/gtest.h>

namespace lumaq::customerapp {
namespace {

// Field names match in any case, unknown fields are skipped, and a missing or null field reads as
// empty. The address stays unchecked text here.
TEST(InviteStatus, Reads) {
  struct Case {
    const char* body;
    const char* state;
    const char* ip;
  } cases[] = {
      {R"({"state":"done","device_ip":"10.91.0.7"})", "done", "10.91.0.7"},
      {R"({"STATE":"pending","Device_IP":""})", "pending", ""},
      {R"({"state":"used","other":[1,2],"device_ip":null})", "used", ""},
      {R"({})", "", ""},
      {"null", "", ""},
      {R"( {"device_ip":"not an address"} )", "", "not an address"},
  };
  for (const auto& c : cases) {
    auto st = readInviteStatus(c.body);
    ASSERT_TRUE(st) << c.body << ": " << st.error().text();
    EXPECT_EQ(st->State, c.state) << c.body;
    EXPECT_EQ(st->DeviceIP, c.ip) << c.body;
  }
}

// A wrong type in either field fails the whole answer, as does text after the object.
TEST(InviteStatus, RefusesWhatIsNotTheAnswer) {
  for (const char* body : {"", "<html>", R"([{"state":"done"}])", R"("done")", R"({"state":1})",
                           R"({"device_ip":false})", R"({"state":"done"} trailing)"}) {
    EXPECT_FALSE(readInviteStatus(body)) << body;
  }
}

// A numeric state, refused by readInviteStatus, does not matter here. A missing address gives an
// empty text, not a failure.
TEST(InviteStatus, WatchedAnswerLooksOnlyAtTheAddress) {
  EXPECT_EQ(readWatchedDeviceIP(R"({"state":1,"device_ip":"10.91.1.3"})"), "10.91.1.3");
  EXPECT_EQ(readWatchedDeviceIP(R"({"state":"pending"})"), "");
  EXPECT_FALSE(readWatchedDeviceIP(R"({"device_ip":7})"));
  EXPECT_FALSE(readWatchedDeviceIP("not json"));
}

}  // namespace
}  // namespace lumaq::customerapp
