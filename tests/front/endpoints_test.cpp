// The App's own endpoints for enrolment and further devices, the proxy's
// answers when nothing can be forwarded, and the dialer, on an App without a
// panel.
#include <gtest/gtest.h>

#include "customerapp/app_harness.h"
#include "invite/link.h"
#include "tunnel/keys.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
using customerapp::Mode;
namespace bhttp = http::bhttp;

// Serves twice: beReady() puts the list into the App, and FurtherDeviceFlow expects the same list
// back out of the link.
const std::vector<invite::Node> kNodes = {
    {.Endpoint = "127.0.0.1:51820",
     .PublicKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
     .IP = *InnerAddr::parse("10.89.0.1")},
    {.Endpoint = "127.0.0.1:51821",
     .PublicKey = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=",
     .IP = *InnerAddr::parse("10.89.0.2")},
};

// A status of 0 means that the request itself failed and there was no answer.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string type;
};

// Each test gets its own started App and a window that has gone through the launch, so requests
// pass the cookie check and reach the endpoints.
class AppEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(h.start());
    ASSERT_TRUE(h.window().launch(h.front().LaunchURL()));
  }
  Answer call(std::string method, std::string path, std::string body = "", std::string accept = "") {
    http::OutRequest req;
    req.method = std::move(method);
    req.url = std::move(path);
    req.body = std::move(body);
    // Sent with every request, because the guard turns away a POST under /app/ without it.
    req.header.set("X-Requested-With", "lumaq-control");
    if (!accept.empty()) req.header.set(bhttp::field::accept, accept);
    auto r = h.window().send(std::move(req));
    EXPECT_TRUE(r) << r.error().text();
    // The failure is already recorded; returning an empty Answer avoids reading a result that
    // holds an error.
    if (!r) return {};
    return Answer{r->status(), readAll(*r).value_or(""), std::string(r->get(bhttp::field::content_type))};
  }
  // Sets the mode and the nodes directly, without enrolling, which is enough for making device
  // links.
  void beReady() {
    AppTest::arrange(h.app(), [](AppTest::Inside& in) {
      in.mode = Mode::Ready;
      in.st.Nodes = kNodes;
    });
  }
  Harness h;
  LogCapture log;
};

// A body that is too long, not JSON or of the wrong type is 400; a readable request whose link is
// no good is 422. A missing link counts as one that is not an invitation, hence 422 for {}.
TEST_F(AppEndpoints, InviteRefusals) {
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  } cases[] = {
      {"not json", 400, "bad request\n"},
      {R"({"link":5})", 400, "bad request\n"},
      {R"({"link":")" + std::string(9000, 'x') + R"("})", 400, "bad request\n"},
      {R"({"link":"https://example.invalid/"})", 422, "not an invitation link\n"},
      {R"({"link":"lumaq-control://invite/"})", 422, "the invitation link is damaged\n"},
      {R"({})", 422, "not an invitation link\n"},
  };
  for (const auto& c : cases) {
    auto a = call("POST", "/app/invite", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body, c.text) << c.body.substr(0, 40);
  }
  EXPECT_EQ(h.problem(), "");  // the endpoint leaves the recorded problem alone
  // A refused link must not start an enrolment, so the mode is unchanged.
  EXPECT_EQ(h.app().Mode(), Mode::None);
}

TEST_F(AppEndpoints, DeviceKeyNeedsASetUpDevice) {
  for (Mode m : {Mode::None, Mode::Enrolling, Mode::Finishing}) {
    AppTest::arrange(h.app(), [m](AppTest::Inside& in) { in.mode = m; });
    auto a = call("POST", "/app/device-key");
    EXPECT_EQ(a.status, 409u);
    EXPECT_EQ(a.body, "this device is not set up\n");
  }
}

// The steps depend on each other: a link needs a key, the QR picture needs a link, and a new key
// discards the link. Asking too early has its own answer at each step.
TEST_F(AppEndpoints, FurtherDeviceFlow) {
  EXPECT_EQ(call("POST", "/app/device-link", R"({"inner_ip":"10.91.0.5"})").body, "make a key first\n");
  EXPECT_EQ(call("GET", "/app/device-qr.png").status, 404u);
  beReady();
  auto key = call("POST", "/app/device-key");
  ASSERT_EQ(key.status, 200u);
  EXPECT_EQ(key.type, "application/json");
  std::string pub(boost::json::parse(key.body).at("public_key").as_string());

  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  } cases[] = {
      {R"({"inner_ip":"10.91.255.254"})", 200, ""},
      {R"({"inner_ip":"10.92.0.1"})", 400, "not an invitation address\n"},
      {R"({"inner_ip":"::ffff:10.91.0.5"})", 400, "not an invitation address\n"},
      {R"({"inner_ip":""})", 400, "not an invitation address\n"},
      {R"({})", 400, "not an invitation address\n"},
      {R"({"inner_ip":10})", 400, "bad request\n"},
      {R"({"inner_ip":")" + std::string(1100, '1') + R"("})", 400, "bad request\n"},
      {R"({"inner_ip":"10.91.3.4"})", 200, ""},
  };
  std::string link;
  for (const auto& c : cases) {
    auto a = call("POST", "/app/device-link", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    if (c.status != 200) {
      EXPECT_EQ(a.body, c.error) << c.body.substr(0, 40);
      continue;
    }
    link = std::string(boost::json::parse(a.body).at("link").as_string());
  }
  auto parsed = invite::Parse(link);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Version, 1);
  EXPECT_EQ(parsed->IP.str(), "10.91.3.4");
  EXPECT_EQ(parsed->Nodes, kNodes);
  // The link carries the private key, while the key endpoint answered with a public one; deriving
  // the second from the first proves that they are a pair.
  EXPECT_EQ(tunnel::PublicKey(parsed->Key).value_or(""), pub);

  auto qr = call("GET", "/app/device-qr.png");
  EXPECT_EQ(qr.status, 200u);
  EXPECT_EQ(qr.type, "image/png");
  // The PNG signature begins with these four bytes. The hex escape ends at P, which is no hex
  // digit.
  EXPECT_TRUE(qr.body.starts_with("\x89PNG"));
  auto head = call("HEAD", "/app/device-qr.png");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.type, "image/png");
  EXPECT_EQ(head.body, "");

  // A new key starts over: the drawn link is gone.
  ASSERT_EQ(call("POST", "/app/device-key").status, 200u);
  auto gone = call("GET", "/app/device-qr.png");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "no link\n");
}

// A GET for a page gets the app's own page, and the other requests here get 503. A dot anywhere in
// the path rules out a page: /a.b/c is refused although its last part has none.
TEST_F(AppEndpoints, NothingForwardedWhileNotSetUp) {
  struct Case {
    Mode mode;
    const char* method;
    const char* path;
    unsigned status;
  } cases[] = {
      {Mode::None, "GET", "/", 200},
      {Mode::None, "GET", "/dashboard/devices", 200},
      {Mode::None, "GET", "/favicon.ico", 503},
      {Mode::None, "GET", "/a.b/c", 503},
      {Mode::None, "HEAD", "/", 503},
      {Mode::None, "POST", "/", 503},
      {Mode::Finishing, "GET", "/", 200},
      {Mode::Finishing, "GET", "/assets/app.js", 503},
  };
  for (const auto& c : cases) {
    AppTest::arrange(h.app(), [&](AppTest::Inside& in) { in.mode = c.mode; });
    auto a = call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    if (c.status == 503) {
      EXPECT_EQ(a.body, c.method == std::string("HEAD") ? "" : "not set up yet\n");
    }
  }
}

// The HTML error page needs both a GET and an Accept with text/html. The POST asks for HTML too
// and still gets plain text.
TEST_F(AppEndpoints, UnreachablePanel) {
  beReady();  // ready, but no tunnel: every dial fails
  auto page = call("GET", "/dashboard", "", "text/html,application/xhtml+xml");
  EXPECT_EQ(page.status, 502u);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  auto json = call("GET", "/api/x", "", "application/json");
  EXPECT_EQ(json.status, 502u);
  EXPECT_EQ(json.body, "The panel cannot be reached. Check this computer's internet connection; it will try again.\n");
  auto post = call("POST", "/dashboard", "x=1", "text/html");
  EXPECT_EQ(post.status, 502u);
  EXPECT_EQ(post.type, "text/plain; charset=utf-8");
  EXPECT_TRUE(log.contains("proxy: "));
  // A failed dial must also give back its place in the in-flight count, or the count would grow
  // with each failure.
  EXPECT_EQ(front::FrontTest::inflight(h.front()), 0u);
}

// Calls the dialer directly, with no window or request involved, so the error text itself can be
// checked.
TEST(AppNodes, DialWithoutATunnel) {
  Harness h;
  ASSERT_TRUE(h.start());
  auto fd = AppTest::dial(h.app(), Context());
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().text(), "not connected");
}

}  // namespace
}  // namespace lumaq::testing
