// A computer enrols against the mock panel: the window launches, the panel's
// enrolment page registers the device, the App switches to the device's key
// and saves the set-up; restarts resume, failures fall back.
#include <gtest/gtest.h>

#include <thread>

#include "enrolled_suite.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
using customerapp::Mode;

constexpr std::string_view kNoLongerValid = "this invitation is no longer valid - ask for a new one";
constexpr std::string_view kDidNotFinish =
    "set-up did not finish: the invitation may have expired or been replaced - ask for a new one";

class EnrolE2E : public PanelSuite {
 protected:
  void SetUp() override {
    PanelSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The panel reports "done" only when a test says so: a switch of the tunnel
    // while the registration's answer is still on its way would cut it off.
    ASSERT_TRUE(panel->toggles(R"({"never_accept_me":false,"hold_done":true})"));
  }

  // What the enrolment page does, then the panel finishing its part.
  static Result<std::string> registerDevice(Harness& h, const std::string& page, int64_t invitation) {
    auto ip = h.window().enrol(page);
    if (!ip) return ip;
    if (auto s = panel->complete(invitation); !s) return fail(s.error());
    return ip;
  }
  bool modeBecomes(Harness& h, Mode m) {
    return eventually([&] { return h.app().Mode() == m; });
  }
  // Starts the App, launches the window and accepts a fresh invitation.
  MockPanel::Invitation acceptFresh(Harness& h) {
    MockPanel::Invitation inv;
    EXPECT_TRUE(h.start());
    auto where = h.window().launch(h.front().LaunchURL());
    EXPECT_EQ(where.value_or("?"), "/");
    auto made = panel->makeInvitation();
    EXPECT_TRUE(made) << made.error().text();
    if (!made) return inv;
    inv = *made;
    auto s = h.app().AcceptInvite(inv.link);
    EXPECT_TRUE(s) << s.error().text();
    return inv;
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }

  LogCapture log;
};

TEST_F(EnrolE2E, EnrolsEndToEnd) {
  Harness h;
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.app().Mode(), Mode::None);
  auto inv = acceptFresh(h);
  EXPECT_EQ(h.app().Mode(), Mode::Enrolling);
  std::string pendingKey(AppTest::saved(h.app()).Pending->DeviceKey.reveal());

  // Hold the panel back from accepting the device so that "finishing" can be seen.
  ASSERT_TRUE(panel->toggles(R"({"never_accept_me":true})"));
  AppTest::timing(h.app()).finishDeadline = std::chrono::seconds(60);
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_NE(page->find("#enrol?key="), std::string::npos);
  EXPECT_NE(page->find("&name=test+pc"), std::string::npos);
  auto ip = registerDevice(h, *page, inv.id);
  ASSERT_TRUE(ip) << ip.error().text();
  ASSERT_TRUE(modeBecomes(h, Mode::Finishing));
  ASSERT_TRUE(panel->toggles(R"({"never_accept_me":false})"));
  ASSERT_TRUE(modeBecomes(h, Mode::Ready));
  EXPECT_TRUE(eventually([&] { return log.contains("enrolled: device " + *ip); }));

  auto saved = h.saved();
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->DeviceKey.reveal(), pendingKey);
  EXPECT_EQ(saved->DeviceIP.str(), *ip);
  EXPECT_EQ(saved->Nodes, panel->nodes());
  EXPECT_FALSE(saved->Pending);

  // The registration went through the proxy with our version and without the session cookie.
  auto seen = panel->requests("/e/register");
  ASSERT_TRUE(seen && !seen->empty());
  bool version = false;
  for (const auto& kv : seen->back().at("headers").as_array()) {
    auto name = kv.as_array()[0].as_string();
    EXPECT_NE(name, "Cookie");
    if (name == "X-Lumaq-App-Version") version = kv.as_array()[1].as_string() == h.version;
  }
  EXPECT_TRUE(version);

  // The panel now answers the device as itself.
  auto start = h.window().get("/");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->status(), 200u);
  EXPECT_NE(readAll(*start).value_or("").find("Panel start page"), std::string::npos);
}

TEST_F(EnrolE2E, TheWindowsOwnStatusPollTeachesTheAddress) {
  Harness h;
  ASSERT_TRUE(h.start());
  AppTest::timing(h.app()).poll = std::chrono::minutes(10);  // the watcher stays quiet
  ASSERT_TRUE(h.window().launch(h.front().LaunchURL()));
  auto inv = panel->makeInvitation();
  ASSERT_TRUE(inv);
  ASSERT_TRUE(h.app().AcceptInvite(inv->link));
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page);
  auto ip = h.window().enrol(*page);
  ASSERT_TRUE(ip) << ip.error().text();
  auto r = h.window().get("/e/invite");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200u);
  auto body = readAll(*r);
  ASSERT_TRUE(body);
  EXPECT_NE(body->find(*ip), std::string::npos) << *body;
  auto learned = AppTest::saved(h.app()).Pending;
  ASSERT_TRUE(learned);
  EXPECT_EQ(learned->DeviceIP.str(), *ip);
  EXPECT_EQ(h.saved().value().Pending->DeviceIP.str(), *ip);

  // An answer past the read limit arrives cut, with the length of what is sent.
  auto cut = h.window().get("/e/invite?pad=2000000");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status(), 200u);
  EXPECT_EQ(cut->get(http::bhttp::field::content_length), "1048576");
  auto cutBody = readAll(*cut);
  ASSERT_TRUE(cutBody) << cutBody.error().text();
  EXPECT_EQ(cutBody->size(), size_t{1} << 20);
}

TEST_F(EnrolE2E, ADialThroughATunnelSwitchedMeanwhileMarksAndLogsNothing) {
  Harness h;
  auto inv = acceptFresh(h);
  ASSERT_TRUE(panel->stopNode(0));
  ASSERT_TRUE(panel->stopNode(1));
  std::optional<Result<Fd>> dialled;
  std::jthread dialling([&] { dialled = AppTest::dial(h.app(), Context()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The same invitation again resumes the enrolment on a new tunnel.
  ASSERT_TRUE(h.app().AcceptInvite(inv.link));
  dialling.join();
  ASSERT_TRUE(panel->startNode(0));
  ASSERT_TRUE(panel->startNode(1));
  ASSERT_TRUE(dialled && !*dialled);
  EXPECT_TRUE(dialled->error().is(customerapp::kTunnelReplaced)) << dialled->error().text();
  EXPECT_FALSE(log.contains(" did not answer: ")) << log.text();
}

TEST_F(EnrolE2E, RestartWhileEnrollingResumesWithTheSameKey) {
  Harness h;
  auto inv = acceptFresh(h);
  std::string key(AppTest::saved(h.app()).Pending->DeviceKey.reveal());
  h.stop();
  // A new tunnel with the same key right after the first one's handshake
  // goes unanswered by the nodes until its next attempt; a real restart is
  // never that quick.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.app().Mode(), Mode::Enrolling);
  EXPECT_EQ(AppTest::saved(h.app()).Pending->DeviceKey.reveal(), key);
  // The launch now leads straight to the enrolment page.
  auto where = h.window().launch(h.front().LaunchURL());
  ASSERT_TRUE(where);
  ASSERT_TRUE(where->starts_with("/?setup="));
  {
    auto reg = registerDevice(h, *where, inv.id);
    ASSERT_TRUE(reg) << reg.error().text();
  }
  ASSERT_TRUE(modeBecomes(h, Mode::Ready));
  EXPECT_EQ(h.saved().value().DeviceKey.reveal(), key);
}

TEST_F(EnrolE2E, RestartWhileFinishingResumesEnrolling) {
  Harness h;
  auto inv = acceptFresh(h);
  ASSERT_TRUE(panel->toggles(R"({"never_accept_me":true})"));
  AppTest::timing(h.app()).finishDeadline = std::chrono::seconds(60);
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page);
  auto ip = registerDevice(h, *page, inv.id);
  ASSERT_TRUE(ip) << ip.error().text();
  ASSERT_TRUE(modeBecomes(h, Mode::Finishing));
  h.stop();

  ASSERT_TRUE(panel->toggles(R"({"never_accept_me":false})"));
  ASSERT_TRUE(h.start());
  EXPECT_EQ(h.app().Mode(), Mode::Enrolling);
  EXPECT_EQ(AppTest::saved(h.app()).Pending->DeviceIP.str(), *ip);
  ASSERT_TRUE(modeBecomes(h, Mode::Ready));
  EXPECT_EQ(h.saved().value().DeviceIP.str(), *ip);
}

TEST_F(EnrolE2E, FailuresFallBack) {
  struct Case {
    const char* name;
    std::function<void(Harness&, const MockPanel::Invitation&)> act;
    std::string problem;
  } cases[] = {
      {"address never learned", [](Harness&, const MockPanel::Invitation& inv) { ASSERT_TRUE(panel->expire(inv.id)); },
       std::string(kNoLongerValid)},
      {"device tunnel does not start",
       [](Harness& h, const MockPanel::Invitation& inv) {
         AppTest::arrange(h.app(), [](AppTest::Inside& in) { in.st.Pending->DeviceIP = *InnerAddr::parse("fd00::7"); });
         auto page = h.navigated("/?setup=");
         ASSERT_TRUE(page);
         {
           auto reg = registerDevice(h, *page, inv.id);
           ASSERT_TRUE(reg) << reg.error().text();
         }
       },
       "the inner address must be IPv4"},
      {"the panel never accepts the device",
       [](Harness& h, const MockPanel::Invitation& inv) {
         ASSERT_TRUE(panel->toggles(R"({"never_accept_me":true})"));
         auto page = h.navigated("/?setup=");
         ASSERT_TRUE(page);
         {
           auto reg = registerDevice(h, *page, inv.id);
           ASSERT_TRUE(reg) << reg.error().text();
         }
       },
       std::string(kDidNotFinish)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto inv = acceptFresh(h);
    c.act(h, inv);
    EXPECT_TRUE(eventually([&] { return h.problem() == c.problem; })) << h.problem();
    EXPECT_EQ(h.app().Mode(), Mode::None);
    auto saved = h.saved();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->Pending);
    EXPECT_TRUE(saved->DeviceKey.empty());
    // The window is sent home to see the problem.
    EXPECT_TRUE(h.navigated("/").has_value());
    ASSERT_TRUE(panel->toggles(R"({"never_accept_me":false})"));
  }
}

TEST_F(EnrolE2E, FailedEnrolmentReturnsToTheEarlierSetUp) {
  Harness h;
  auto inv = acceptFresh(h);
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page);
  {
    auto reg = registerDevice(h, *page, inv.id);
    ASSERT_TRUE(reg) << reg.error().text();
  }
  ASSERT_TRUE(modeBecomes(h, Mode::Ready));
  std::string firstKey(h.saved().value().DeviceKey.reveal());

  auto second = panel->makeInvitation();
  ASSERT_TRUE(second);
  ASSERT_TRUE(h.app().AcceptInvite(second->link));
  EXPECT_EQ(h.saved().value().DeviceKey.reveal(), firstKey);  // kept beside the pending record
  ASSERT_TRUE(panel->expire(second->id));
  ASSERT_TRUE(eventually([&] { return h.problem() == kNoLongerValid; }));
  EXPECT_TRUE(modeBecomes(h, Mode::Ready));
  EXPECT_EQ(h.saved().value().DeviceKey.reveal(), firstKey);
  auto echo = h.window().get("/t/echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status(), 200u);
}

TEST_F(EnrolE2E, ForgetTellsThePanel) {
  Harness h;
  auto inv = acceptFresh(h);
  auto page = h.navigated("/?setup=");
  ASSERT_TRUE(page);
  auto ip = registerDevice(h, *page, inv.id);
  ASSERT_TRUE(ip) << ip.error().text();
  ASSERT_TRUE(modeBecomes(h, Mode::Ready));
  ASSERT_TRUE(h.app().Forget());
  EXPECT_TRUE(log.contains("forget: the panel was asked to remove this device (200)"));
  EXPECT_EQ(h.app().Mode(), Mode::None);
  auto devices = panel->devices();
  ASSERT_TRUE(devices);
  bool forgotten = false;
  for (const auto& d : *devices) {
    if (d.at("ip").as_string() == *ip) forgotten = d.at("forgotten").as_bool();
  }
  EXPECT_TRUE(forgotten);
}

}  // namespace
}  // namespace lumaq::testing
