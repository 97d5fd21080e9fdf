// The proxy and the node choice of an enrolled App against the mock panel's
// two nodes: what reaches the panel, what comes back and when, upgrades,
// dialing, and the fail-over when the node in use stops.
#include <gtest/gtest.h>

#include <thread>

#include "app_harness.h"
#include "http/dial.h"
#include "mock_panel.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
using customerapp::Mode;
namespace bhttp = http::bhttp;

// One panel and one App, enrolled once, serve all the tests here, so the node in use and the down
// marks carry over from test to test. GoogleTest builds a new fixture object for each test, which
// gives every test its own log.
class ProxyE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!MockPanel::unavailable().empty()) return;
    auto p = MockPanel::Start(2);
    ASSERT_TRUE(p) << p.error().text();
    panel = std::move(*p).release();
    h = new Harness();
    ASSERT_TRUE(h->start());
    ASSERT_TRUE(h->window().launch(h->app().LaunchURL()));
    auto inv = panel->makeInvitation();
    ASSERT_TRUE(inv);
    // Switched on before the invitation is accepted, so that it holds for the whole enrolment that
    // follows.
    ASSERT_TRUE(panel->toggles(R"({"hold_done":true})"));
    ASSERT_TRUE(h->app().AcceptInvite(inv->link));
    auto page = h->navigated("/?setup=");
    ASSERT_TRUE(page);
    auto ip = h->window().enrol(*page);
    ASSERT_TRUE(ip) << ip.error().text();
    ASSERT_TRUE(panel->complete(inv->id));
    // The App gets ready on its own threads after complete() returns, hence the wait. If an
    // assertion above fails, the suite is left half set up, and SetUp then fails each test.
    ASSERT_TRUE(eventually([] { return h->app().Mode() == Mode::Ready; }));
  }
  static void TearDownTestSuite() {
    // The App goes before the panel whose nodes it uses. After a skipped suite both pointers are
    // null, and deleting them does nothing.
    delete h;
    delete panel;
    h = nullptr;
    panel = nullptr;
  }
  void SetUp() override {
    if (auto why = MockPanel::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Also catches an earlier test that left the App in another mode; h is tested first because a
    // failed suite set-up can leave it null.
    ASSERT_TRUE(h && h->app().Mode() == Mode::Ready);
  }

  // The echo route's answer to a request through the proxy.
  // jar false: the request carries its own Cookie header instead of the window's.
  static boost::json::object echo(http::OutRequest req, bool jar = true) {
    auto r = jar ? h->window().send(std::move(req)) : h->window().sendOwnCookies(std::move(req));
    EXPECT_TRUE(r) << r.error().text();
    // ASSERT_TRUE returns void and cannot be used in a function with a result, so a failed send is
    // recorded above and yields an empty object. A caller's at() then throws, which ends that test
    // as failed.
    if (!r) return {};
    EXPECT_EQ(r->status(), 200u);
    auto v = boost::json::parse(readAll(*r).value_or("{}"));
    return v.as_object();
  }
  static std::vector<std::string> header(const boost::json::object& e, std::string_view name) {
    // Collects every value sent under the name, in order, so a header that arrives twice shows as
    // two values and one that was dropped as an empty list.
    std::vector<std::string> out;
    for (const auto& kv : e.at("headers").as_array()) {
      if (boost::beast::iequals(kv.as_array()[0].as_string(), name)) out.emplace_back(kv.as_array()[1].as_string());
    }
    return out;
  }
  static http::OutRequest request(std::string method, std::string path) {
    http::OutRequest r;
    r.method = std::move(method);
    r.url = std::move(path);
    return r;
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }

  static MockPanel* panel;
  static Harness* h;
  LogCapture log;
};
MockPanel* ProxyE2E::panel = nullptr;
Harness* ProxyE2E::h = nullptr;

using Values = std::vector<std::string>;

TEST_F(ProxyE2E, RequestAsThePanelSeesIt) {
  auto req = request("GET", "/t/echo?y=1");
  std::string session = "lumaq_app=" + AppTest::cookie(h->app());
  // The session cookie sits between two others to show that it alone is cut out and the rest
  // joined up again: "a=1; b=2" is what must arrive.
  req.header.insert(bhttp::field::cookie, "a=1; " + session + "; b=2");
  // The window's own value has to be replaced, not joined by a second one; the check below expects
  // exactly one value, h->version.
  req.header.insert("X-Lumaq-App-Version", "0.0.1-window");
  req.header.insert("X-Forwarded-For", "6.6.6.6");
  req.header.insert("Forwarded", "for=6.6.6.6");
  // Naming X-Secret in Connection makes it a header for this hop only, so the proxy must not pass
  // it on.
  req.header.insert("Connection", "X-Secret");
  req.header.insert("X-Secret", "1");
  auto e = echo(std::move(req), false);
  EXPECT_EQ(e.at("path").as_string(), "/t/echo");
  EXPECT_EQ(e.at("query").as_string(), "y=1");
  EXPECT_EQ(header(e, "Host"), Values{"node"});
  EXPECT_EQ(header(e, "X-Lumaq-App-Version"), Values{h->version});
  EXPECT_EQ(header(e, "Cookie"), Values{"a=1; b=2"});
  EXPECT_EQ(header(e, "X-Forwarded-For"), Values{});
  EXPECT_EQ(header(e, "Forwarded"), Values{});
  EXPECT_EQ(header(e, "X-Secret"), Values{});
}

TEST_F(ProxyE2E, OnlyTheSessionCookieMeansNoCookieHeader) {
  auto req = request("GET", "/t/echo");
  req.header.insert(bhttp::field::cookie, "lumaq_app=" + AppTest::cookie(h->app()));
  auto e = echo(std::move(req), false);
  // An empty Cookie header would give one empty value here, not an empty list.
  EXPECT_EQ(header(e, "Cookie"), Values{});
}

TEST_F(ProxyE2E, BodiesGoBothWays) {
  auto sized = request("POST", "/t/echo");
  sized.body = std::string(100000, 'x');
  EXPECT_EQ(echo(std::move(sized)).at("body_length").as_int64(), 100000);

  // A body of unknown length goes on chunked.
  auto streamed = request("PUT", "/t/echo");
  int left = 3;
  // Hands out "ab" while left is 3, 2 and 1, then returns 0 to end the body, which makes "ababab".
  // It holds left by reference, so left must live until the request has been sent.
  streamed.bodySource = [&left](std::span<char> out) -> Result<size_t> {
    if (left-- <= 0) return size_t{0};
    out[0] = 'a';
    out[1] = 'b';
    return size_t{2};
  };
  auto e = echo(std::move(streamed));
  EXPECT_EQ(e.at("body").as_string(), "ababab");
  EXPECT_EQ(e.at("method").as_string(), "PUT");

  auto large = h->window().get("/t/large?n=3000000");
  ASSERT_TRUE(large);
  auto body = readAll(*large);
  ASSERT_TRUE(body);
  ASSERT_EQ(body->size(), 3000000u);
  bool pattern = true;
  // Samples every 997th byte; byte i should be i % 251, so offset 997 holds 244. The cast matters
  // because 244 is negative in a signed char.
  for (size_t i = 0; i < body->size() && pattern; i += 997) pattern = static_cast<uint8_t>((*body)[i]) == i % 251;
  EXPECT_TRUE(pattern);
}

TEST_F(ProxyE2E, PanelErrorsPassUnchanged) {
  for (int code : {404, 500, 503}) {
    auto r = h->window().get(fmt::format("/t/status?code={}", code));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), static_cast<unsigned>(code));
    // The text is compared too, since an error page made by the proxy could carry the same code.
    EXPECT_EQ(readAll(*r).value_or(""), fmt::format("status {}\n", code));
  }
}

TEST_F(ProxyE2E, EventsArriveWhileTheStreamRuns) {
  auto r = h->window().get("/t/sse");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(bhttp::field::content_type), "text/event-stream");
  std::string seen;
  std::optional<SteadyClock::time_point> first, last;
  char buf[4096];
  // The limit on reads ends the test even if the stream never closes.
  for (int reads = 0; reads < 100; ++reads) {
    auto n = r->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    seen.append(buf, *n);
    // Searches all the text so far and not just the last piece, because an event can be split
    // between two reads.
    if (!first && seen.find("data: 1") != std::string::npos) first = SteadyClock::now();
    if (seen.find("data: 3") != std::string::npos) last = SteadyClock::now();
  }
  ASSERT_TRUE(first && last) << seen;
  // The panel spaces its three events 300 ms apart, 600 ms from the first to
  // the last; had the proxy held the answer back, they would all have arrived
  // at once. (The first may itself come late by a delayed acknowledgement.)
  EXPECT_GE(*last - *first, std::chrono::milliseconds(200));
}

// A minimal WebSocket client frame: masked, final, one piece.
std::string frame(uint8_t opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  // The length shares its byte with the mask bit, so a payload may have at most 125 bytes; 126 and
  // 127 announce a longer length field. The 24 bytes of the first message give 0x98.
  f += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(mask, 4);
  for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
  return f;
}

TEST_F(ProxyE2E, WebSocketFramesBothWays) {
  std::string hostPort = h->window().base().substr(std::string("http://").size());
  auto colon = hostPort.rfind(':');
  auto fd = http::dialTcp(hostPort.substr(0, colon), static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))),
                          Context().withTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(fd);
  http::Conn c(std::move(*fd));
  // One deadline covers the handshake and all frames, so a lost frame fails the test instead of
  // hanging it.
  Context ctx = Context().withTimeout(std::chrono::seconds(20));
  std::string hello = fmt::format(
      "GET /t/ws HTTP/1.1\r\nHost: {}\r\nCookie: lumaq_app={}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      hostPort, AppTest::cookie(h->app()));
  ASSERT_TRUE(c.writeAll(hello, ctx));
  std::string got;
  char buf[4096];
  // Reads until got holds at least the wanted number of bytes. A read may bring more, which stays
  // in got for the next step; false means an error or the end of the stream.
  auto readUntil = [&](size_t want) {
    while (got.size() < want) {
      auto n = c.readSome(buf, ctx);
      if (!n || *n == 0) return false;
      got.append(buf, *n);
    }
    return true;
  };
  while (got.find("\r\n\r\n") == std::string::npos) ASSERT_TRUE(readUntil(got.size() + 1));
  ASSERT_TRUE(got.starts_with("HTTP/1.1 101")) << got;
  // Removes only the response head, as frame bytes may have arrived with it.
  got.erase(0, got.find("\r\n\r\n") + 4);

  struct Msg {
    uint8_t opcode;
    // The explicit length keeps the leading zero byte, at which a plain C string would end.
    std::string text;
  } msgs[] = {{0x1, "hello through the tunnel"}, {0x2, std::string("\x00\x01\xff", 3)}};
  for (const auto& m : msgs) {
    ASSERT_TRUE(c.writeAll(frame(m.opcode, m.text), ctx));
    ASSERT_TRUE(readUntil(2));
    // Frames from the server are unmasked, so the payload starts right after the two header bytes;
    // the 24-byte text comes back as 26 bytes.
    size_t len = static_cast<uint8_t>(got[1]) & 0x7f;
    ASSERT_TRUE(readUntil(2 + len));
    EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x80 | m.opcode);
    EXPECT_EQ(got.substr(2, len), m.text);
    got.erase(0, 2 + len);
  }
  ASSERT_TRUE(c.writeAll(frame(0x8, ""), ctx));
}

TEST_F(ProxyE2E, NodeGetReturnsStatusAndAtMost64KiB) {
  auto big = AppTest::nodeGet(h->app(), "/t/large?n=100000");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status, 200u);
  // A longer answer is cut at the limit and still counts as a success.
  EXPECT_EQ(big->body.size(), 65536u);
  auto missing = AppTest::nodeGet(h->app(), "/t/status?code=404");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "status 404\n");
}

TEST_F(ProxyE2E, DialWithAnEndedContextTriesEveryNode) {
  // With the context already ended, every dial fails although both nodes are running, so each one
  // is tried, logged and marked as down.
  Context ended = Context().withCancel();
  ended.cancel();
  auto fd = AppTest::dial(h->app(), ended);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().text().starts_with("no panel node answers: ")) << fd.error().text();
  for (const auto& n : panel->nodes()) EXPECT_TRUE(log.contains("node " + n.Endpoint + " did not answer: "));
  EXPECT_EQ(AppTest::down(h->app()).size(), panel->nodes().size());
  // A dial that gets through clears its node's mark.
  auto ok = AppTest::dial(h->app(), Context());
  ASSERT_TRUE(ok);
  // Only the node that answered is sure to be unmarked; the other may stay marked after this test.
  EXPECT_EQ(AppTest::down(h->app()).count(AppTest::current(h->app())), 0u);
}

// Runs last: it leaves node 1 in use.
TEST_F(ProxyE2E, ZFailOverCancelsInFlightAndMovesToTheOtherNode) {
  // Earlier tests may have left either node in use or marked as down. Starting from node 0 with no
  // marks fixes the direction of the fail-over.
  AppTest::arrange(h->app(), [](customerapp::App& a) {
    AppTest::currentRef(a) = 0;
    AppTest::downRef(a).clear();
  });
  auto first = echo(request("GET", "/t/echo"));
  ASSERT_EQ(first.at("node").as_string(), panel->nodes()[0].IP.str());

  std::optional<unsigned> slowStatus;
  // Declared after slowStatus, so if an assertion returns early the thread is joined before the
  // variable it writes to is gone.
  std::jthread slow([&] {
    auto r = h->window().get("/t/slow?ms=60000");
    if (r) slowStatus = r->status();
  });
  // The node may stop only once the slow request is under way; otherwise the test would not show
  // that a running request is cancelled.
  ASSERT_TRUE(eventually([] { return AppTest::inflight(h->app()) == 1; }));
  ASSERT_TRUE(panel->stopNode(0));
  EXPECT_TRUE(eventually([&] { return log.contains("node " + panel->nodes()[0].Endpoint + " stopped answering"); }));
  EXPECT_TRUE(eventually([&] { return log.contains("now using node " + panel->nodes()[1].Endpoint); }));
  slow.join();
  // Safe to read only after the join. The request asked for 60 seconds, and the 502 shows it was
  // ended by the proxy.
  EXPECT_EQ(slowStatus, 502u);
  EXPECT_TRUE(log.contains("proxy: "));
  EXPECT_EQ(AppTest::inflight(h->app()), 0u);

  auto next = echo(request("GET", "/t/echo"));
  EXPECT_EQ(next.at("node").as_string(), panel->nodes()[1].IP.str());
  ASSERT_TRUE(panel->startNode(0));
}

}  // namespace
}  // namespace lumaq::testing
