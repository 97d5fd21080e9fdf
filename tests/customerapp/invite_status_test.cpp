/*
 * Checks how the answer to an invite status request is parsed, and which exchanges through the
 * proxy count as a status poll worth watching. The full reader is strict about the types of both
 * fields, while the watched reader cares about the address alone. Everything here is a plain
 * function over strings and numbers, so no panel or App is started.
 */
#include "customerapp/invite_status.h"

#include <gtest/gtest.h>

namespace lumaq::customerapp {
namespace {

// Keys match in any letter case, and a missing or null field, or a bare null body, reads as "" and
// not as an error. The address is passed on unchecked.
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

TEST(InviteStatus, RefusesWhatIsNotTheAnswer) {
  for (const char* body : {"", "<html>", R"([{"state":"done"}])", R"("done")", R"({"state":1})",
                           R"({"device_ip":false})", R"({"state":"done"} trailing)"}) {
    EXPECT_FALSE(readInviteStatus(body)) << body;
  }
}

TEST(InviteStatus, WatchedAnswerLooksOnlyAtTheAddress) {
  // The numeric state would make readInviteStatus fail; here the address still comes out.
  EXPECT_EQ(readWatchedDeviceIP(R"({"state":1,"device_ip":"10.91.1.3"})"), "10.91.1.3");
  // No address yet is a success with "", unlike the two failures below.
  EXPECT_EQ(readWatchedDeviceIP(R"({"state":"pending"})"), "");
  EXPECT_FALSE(readWatchedDeviceIP(R"({"device_ip":7})"));
  EXPECT_FALSE(readWatchedDeviceIP("not json"));
}

// Only the window's own GET of the status, answered 200 while enrolling, is read whole by the proxy.
TEST(InviteStatus, WatchedPollIsTheWindowsOwnWhileEnrolling) {
  // Each later row changes one thing from the first, so a wrong result points at the condition
  // that broke.
  const struct {
    Mode mode;
    const char* method;
    const char* path;
    unsigned status;
    bool watched;
  } cases[] = {
      {Mode::Enrolling, "GET", "/e/invite", 200, true},   {Mode::Finishing, "GET", "/e/invite", 200, false},
      {Mode::Ready, "GET", "/e/invite", 200, false},      {Mode::None, "GET", "/e/invite", 200, false},
      {Mode::Enrolling, "HEAD", "/e/invite", 200, false}, {Mode::Enrolling, "POST", "/e/invite", 200, false},
      {Mode::Enrolling, "GET", "/e/invite/", 200, false}, {Mode::Enrolling, "GET", "/e/Invite", 200, false},
      {Mode::Enrolling, "GET", "/e/invite", 304, false},  {Mode::Enrolling, "GET", "/e/invite", 404, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(watchedPoll(c.mode, c.method, c.path, c.status), c.watched)
        << modeName(c.mode) << " " << c.method << " " << c.path << " " << c.status;
  }
}

}  // namespace
}  // namespace lumaq::customerapp
