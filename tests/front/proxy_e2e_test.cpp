// The proxy and the node choice of an enrolled App against the mock panel's
// two nodes: what reaches the panel, what comes back and when, upgrades,
// dialing, and the fail-over when the node in use stops.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "customerapp/enrolled_suite.h"
#include "http/dial.h"
#include "platform/socket.h"

namespace lumaq::testing {
namespace {

using customerapp::AppTest;
namespace bhttp = http::bhttp;

class ProxyE2E : public EnrolledSuite {
 protected:
  // The echo route's answer to a request through the proxy.
  // jar false: the request carries its own Cookie header instead of the window's.
  static boost::json::object echo(http::OutRequest req, bool jar = true) {
    auto r = jar ? h->window().send(std::move(req)) : h->window().sendOwnCookies(std::move(req));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return {};
    EXPECT_EQ(r->status(), 200u);
    auto v = boost::json::parse(readAll(*r).value_or("{}"));
    return v.as_object();
  }
  static std::vector<std::string> header(const boost::json::object& e, std::string_view name) {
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

  // A connection to the local server, as a browser's own would be.
  static http::Conn connectLocal() {
    std::string hostPort = h->window().base().substr(std::string("http://").size());
    auto colon = hostPort.rfind(':');
    auto fd = http::dialTcp(hostPort.substr(0, colon), static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))),
                            Context().withTimeout(std::chrono::seconds(5)));
    EXPECT_TRUE(fd) << fd.error().text();
    return fd ? http::Conn(std::move(*fd)) : http::Conn();
  }
  // The request's head as raw bytes, with the session cookie.
  static std::string rawHead(std::string_view method, std::string_view target, std::string_view more = "") {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: {}\r\nConnection: close\r\n{}\r\n", method, target,
                       h->window().sessionCookie(), more);
  }
  // One raw request and everything the server answers until it closes.
  static std::string rawExchange(std::string_view method, std::string_view target, std::string_view more = "") {
    http::Conn c = connectLocal();
    Context ctx = Context().withTimeout(std::chrono::seconds(30));
    if (!c.valid() || !c.writeAll(rawHead(method, target, more), ctx)) return "";
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 10000; ++reads) {
      auto n = c.readSome(buf, ctx);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    return got;
  }

  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- log of the test ---\n%s", log.text().c_str());
  }

  LogCapture log;
};

using Values = std::vector<std::string>;

TEST_F(ProxyE2E, RequestAsThePanelSeesIt) {
  auto req = request("GET", "/t/echo?y=1");
  std::string session = h->window().sessionCookie();
  req.header.insert(bhttp::field::cookie, "a=1; " + session + "; b=2");
  req.header.insert("X-Lumaq-App-Version", "0.0.1-window");
  req.header.insert("X-Forwarded-For", "6.6.6.6");
  req.header.insert("Forwarded", "for=6.6.6.6");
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
  req.header.insert(bhttp::field::cookie, h->window().sessionCookie());
  auto e = echo(std::move(req), false);
  EXPECT_EQ(header(e, "Cookie"), Values{});
}

TEST_F(ProxyE2E, BodiesGoBothWays) {
  auto sized = request("POST", "/t/echo");
  sized.body = std::string(100000, 'x');
  EXPECT_EQ(echo(std::move(sized)).at("body_length").as_int64(), 100000);

  // A body of unknown length goes on chunked.
  auto streamed = request("PUT", "/t/echo");
  int left = 3;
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
  for (size_t i = 0; i < body->size() && pattern; i += 997) pattern = static_cast<uint8_t>((*body)[i]) == i % 251;
  EXPECT_TRUE(pattern);
}

TEST_F(ProxyE2E, TheLengthReachesThePanelAsOnePlainNumber) {
  struct Case {
    std::string lengths;
    bool served;
  } cases[] = {
      {"Content-Length: 005\r\n", true},
      {"Content-Length: 5,5\r\n", true},
      {"Content-Length: 5, 5\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 5\r\n", true},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", false},
      {"Content-Length: 5,6\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lengths);
    std::string got = rawExchange("POST", "/t/echo", c.lengths + "\r\nhello");
    if (!c.served) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
      continue;
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
    auto e = boost::json::parse(got.substr(got.find("\r\n\r\n") + 4)).as_object();
    EXPECT_EQ(header(e, "Content-Length"), Values{"5"});
    EXPECT_EQ(e.at("body").as_string(), "hello");
  }
}

TEST_F(ProxyE2E, ABodyThatBreaksOffOrIsMalformedIsTheWindowsFault) {
  struct Case {
    const char* name;
    std::string head, body;
  } cases[] = {
      {"broken off", "Content-Length: 10\r\n", "abc"},
      {"malformed chunks", "Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Conn conn = connectLocal();
    Context ctx = Context().withTimeout(std::chrono::seconds(30));
    ASSERT_TRUE(conn.writeAll(rawHead("POST", "/t/echo", c.head) + c.body, ctx));
    platform::shutdownSocket(conn.fd(), platform::Shut::Write);
    std::string got;
    char buf[4096];
    for (int reads = 0; reads < 100; ++reads) {
      auto n = conn.readSome(buf, ctx);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    EXPECT_NE(got.find("the request's body broke off or is malformed\n"), std::string::npos) << got;
  }
  // The panel's side of those requests went with them: the next one is answered whole.
  auto e = echo(request("GET", "/t/echo"));
  EXPECT_EQ(e.at("method").as_string(), "GET");
}

TEST_F(ProxyE2E, ThePanelCannotSetTheWindowsCookie) {
  auto r = h->window().get("/t/cookies?set=a%3D1&set=lumaq_app%3Dstolen%3B%20Path%3D%2F&set=b%3D2");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), 200u);
  Values set;
  for (const auto& f : r->header()) {
    if (f.name() == bhttp::field::set_cookie) set.emplace_back(f.value());
  }
  EXPECT_EQ(set, (Values{"a=1", "b=2"}));
  // The session goes on with the cookie the launch gave.
  auto e = echo(request("GET", "/t/echo"));
  EXPECT_EQ(e.at("method").as_string(), "GET");
}

TEST_F(ProxyE2E, PanelErrorsPassUnchanged) {
  for (int code : {404, 500, 503}) {
    auto r = h->window().get(fmt::format("/t/status?code={}", code));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), static_cast<unsigned>(code));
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
  for (int reads = 0; reads < 100; ++reads) {
    auto n = r->read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    seen.append(buf, *n);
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
  Context ctx = Context().withTimeout(std::chrono::seconds(20));
  std::string hello = fmt::format(
      "GET /t/ws?set=a%3D1&set=lumaq_app%3Dstolen HTTP/1.1\r\nHost: {}\r\nCookie: {}\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
      hostPort, h->window().sessionCookie());
  ASSERT_TRUE(c.writeAll(hello, ctx));
  std::string got;
  char buf[4096];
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
  // The panel's cookies come along, except one that would replace the window's session.
  const std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nSet-Cookie: a=1"), std::string::npos) << head;
  EXPECT_EQ(head.find("lumaq_app"), std::string::npos) << head;
  got.erase(0, got.find("\r\n\r\n") + 4);

  struct Msg {
    uint8_t opcode;
    std::string text;
  } msgs[] = {{0x1, "hello through the tunnel"}, {0x2, std::string("\x00\x01\xff", 3)}};
  for (const auto& m : msgs) {
    ASSERT_TRUE(c.writeAll(frame(m.opcode, m.text), ctx));
    ASSERT_TRUE(readUntil(2));
    size_t len = static_cast<uint8_t>(got[1]) & 0x7f;
    ASSERT_TRUE(readUntil(2 + len));
    EXPECT_EQ(static_cast<uint8_t>(got[0]), 0x80 | m.opcode);
    EXPECT_EQ(got.substr(2, len), m.text);
    got.erase(0, 2 + len);
  }
  ASSERT_TRUE(c.writeAll(frame(0x8, ""), ctx));
}

// The panel's record of a target: its server reads the request line as Latin-1.
std::string asRecorded(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out += ch;
    } else {
      out += static_cast<char>(0xc0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

TEST_F(ProxyE2E, BrowserTargetsReachThePanelByteForByte) {
  struct Case {
    const char* name;
    std::string sent;
    std::string want;
  } cases[] = {
      {"PHP array parameters", "/t/echo?ids[]=1&ids[]=2", "/t/echo?ids[]=1&ids[]=2"},
      {"Rails nested parameters", "/t/echo?user[name]=a&user[roles][]=x", "/t/echo?user[name]=a&user[roles][]=x"},
      {"JSON in the query", "/t/echo?filter={%22a%22:[1,2],%22b%22:{}}", "/t/echo?filter={%22a%22:[1,2],%22b%22:{}}"},
      {"bar and caret", "/t/echo?q=a|b&x=^2", "/t/echo?q=a|b&x=^2"},
      {"index in the path", "/t/echo/items[1]/a|b^c", "/t/echo/items[1]/a|b^c"},
      {"non-ASCII bytes", "/t/echo/caf\xc3\xa9?n=\xc3\xa9", "/t/echo/caf\xc3\xa9?n=\xc3\xa9"},
      {"escapes stay as sent", "/t/echo/%7Bid%7D?a=%20b&c=%2B&d=+", "/t/echo/%7Bid%7D?a=%20b&c=%2B&d=+"},
      {"empty query", "/t/echo?", "/t/echo?"},
      {"a pair with a semicolon is dropped", "/t/echo?b=2&a=1;c=3", "/t/echo?b=2"},
      {"a bad escape drops its pair, the rest is written again", "/t/echo?z=%zz&ids[]=1", "/t/echo?ids%5B%5D=1"},
      {"a query that loses every pair goes", "/t/echo?q=a%2", "/t/echo"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(panel->clearRequests());
    std::string answer = rawExchange("GET", c.sent);
    EXPECT_FALSE(answer.starts_with("HTTP/1.1 502")) << c.name << ": " << answer;
    auto seen = panel->requests("");
    ASSERT_TRUE(seen) << seen.error().text();
    ASSERT_EQ(seen->size(), 1u) << c.name;
    EXPECT_EQ((*seen)[0].at("target").as_string(), asRecorded(c.want)) << c.name;
  }
}

TEST_F(ProxyE2E, PanelHeaderTooLongToHoldIsA502) {
  auto fits = h->window().get("/t/bigheader?n=65000");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->status(), 200u);
  EXPECT_EQ(fits->get("X-Big").size(), 65000u);

  http::Fields html;
  html.set(bhttp::field::accept, "text/html");
  auto page = h->window().get("/t/bigheader?n=70000", html);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(page->status(), 502u);
  EXPECT_TRUE(page->get(bhttp::field::content_type).starts_with("text/html"));
  EXPECT_NE(readAll(*page).value_or("").find("The panel cannot be reached"), std::string::npos);

  auto call = h->window().get("/t/bigheader?n=70000");
  ASSERT_TRUE(call) << call.error().text();
  EXPECT_EQ(call->status(), 502u);
  EXPECT_EQ(readAll(*call).value_or(""),
            "The panel cannot be reached. Check this computer's internet connection; it will try again.\n");
  EXPECT_TRUE(log.contains("proxy: response header field too large"));
  EXPECT_EQ(echo(request("GET", "/t/echo")).at("path").as_string(), "/t/echo");
}

TEST_F(ProxyE2E, CookiesBeyondOneHeaderAreRefused) {
  // A value with a comma goes to the panel in quotes, so the header the panel
  // would get outgrows the window's own: "a=," is 5 bytes with its "; " as
  // sent, 7 as joined. 12,000 of them come to 60,000 bytes from the window
  // and 83,998 for the panel; 9,000 come to 62,998.
  auto withCookies = [](int n) {
    auto req = request("GET", "/t/echo");
    std::string many;
    for (int i = 0; i < n; ++i) many += "a=,; ";
    req.header.insert(bhttp::field::cookie, many + h->window().sessionCookie());
    return req;
  };
  ASSERT_TRUE(panel->clearRequests());
  auto refused = h->window().sendOwnCookies(withCookies(12000));
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->status(), 431u);
  EXPECT_EQ(readAll(*refused).value_or(""), "request header fields too large\n");
  EXPECT_TRUE(log.contains("proxy: the cookies for the panel do not fit in one header"));
  auto seen = panel->requests("/t/echo");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size(), 0u);

  auto e = echo(withCookies(9000), false);
  auto cookies = header(e, "Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].size(), 9000 * 5 + 8999 * 2u);
  EXPECT_TRUE(cookies[0].starts_with("a=\",\"; a=\",\""));
}

TEST_F(ProxyE2E, OnlyRequestsSafeToRepeatAreSentAgain) {
  struct Case {
    const char* method;
    bool idempotencyKey;
    size_t arrivals;
  } cases[] = {
      {"GET", false, 2},    {"HEAD", false, 2},  {"OPTIONS", false, 2}, {"POST", false, 1},
      {"DELETE", false, 1}, {"PATCH", false, 1}, {"PUT", false, 1},     {"POST", true, 2},
  };
  for (const auto& c : cases) {
    // A kept connection to the panel, which then reads the request and hangs up. The window may have the
    // answer's last byte before the connection is back in the pool; the request's end comes after that. The
    // window keeps its own connection meanwhile, so that no hang-up cancels the request at its end.
    auto kept = h->window().send(request("GET", "/t/echo"));
    ASSERT_TRUE(kept) << kept.error().text();
    ASSERT_TRUE(readAll(*kept)) << c.method;
    ASSERT_TRUE(eventually([] { return front::FrontTest::inflight(h->front()) == 0; })) << c.method;
    ASSERT_TRUE(panel->clearRequests());
    auto req = request(c.method, "/t/drop");
    if (c.idempotencyKey) req.header.set("Idempotency-Key", "k-1");
    auto r = h->window().send(std::move(req));
    ASSERT_TRUE(r) << c.method << ": " << r.error().text();
    EXPECT_EQ(r->status(), 502u) << c.method;
    auto seen = panel->requests("/t/drop");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->size(), c.arrivals) << c.method << (c.idempotencyKey ? " with Idempotency-Key" : "");
  }
}

// This process's threads where the system lists them in /proc; elsewhere (Windows) none are counted and only
// the in-flight entries are compared.
size_t threadCount() {
  std::error_code ec;
  size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

// The harness always runs several threads; under Wine the folder is there but shows one.
bool threadsCounted() { return threadCount() > 1; }

TEST_F(ProxyE2E, WindowThatHangsUpFreesItsRequest) {
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"without a body", rawHead("GET", "/t/slow?ms=60000")},
      {"after its body", rawHead("POST", "/t/slow?ms=60000", "Content-Length: 5\r\n") + "hello"},
  };
  for (const auto& c : cases) {
    // Threads of connections that earlier requests closed may still be ending, later still on a loaded machine:
    // the count is taken once it has held for a while.
    constexpr int kSteadyLooks = 10;
    size_t baseline = threadCount();
    int steady = 0;
    ASSERT_TRUE(eventually([&] {
      size_t now = threadCount();
      steady = front::FrontTest::inflight(h->front()) == 0 && std::exchange(baseline, now) == now ? steady + 1 : 0;
      return steady == kSteadyLooks;
    }));
    {
      http::Conn conn = connectLocal();
      ASSERT_TRUE(conn.writeAll(c.request, Context()));
      ASSERT_TRUE(eventually([] { return front::FrontTest::inflight(h->front()) == 1; })) << c.name;
      if (threadsCounted()) {
        EXPECT_GT(threadCount(), baseline) << c.name;
      }
    }
    EXPECT_TRUE(eventually([&] { return front::FrontTest::inflight(h->front()) == 0 && threadCount() <= baseline; },
                           std::chrono::seconds(1)))
        << c.name << ": " << front::FrontTest::inflight(h->front()) << " in flight, " << threadCount() << " threads, "
        << baseline << " before";
  }
  // Given up by the window: nothing failed, so nothing is logged.
  EXPECT_FALSE(log.contains("proxy: ")) << log.text();
}

TEST_F(ProxyE2E, NodeGetReturnsStatusAndAtMost64KiB) {
  auto big = AppTest::nodeGet(h->app(), "/t/large?n=100000");
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->status, 200u);
  EXPECT_EQ(big->body.size(), 65536u);
  auto missing = AppTest::nodeGet(h->app(), "/t/status?code=404");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "status 404\n");
}

TEST_F(ProxyE2E, DialWhoseCallerGaveUpMarksNoNodeDown) {
  AppTest::resetChoice(h->app());
  Context ended = Context().withCancel();
  ended.cancel();
  const size_t told = h->panelTold().size();
  auto fd = AppTest::dial(h->app(), ended);
  ASSERT_FALSE(fd);
  EXPECT_TRUE(fd.error().text().starts_with("no panel node answers: ")) << fd.error().text();
  EXPECT_FALSE(log.contains(" did not answer: ")) << log.text();
  EXPECT_TRUE(AppTest::choice(h->app()).down().empty());
  // Given up by its caller, it says nothing about the panel.
  EXPECT_EQ(h->panelTold().size(), told);
  EXPECT_TRUE(h->app().PanelReachable());
  auto ok = AppTest::dial(h->app(), Context());
  EXPECT_TRUE(ok) << ok.error().text();
}

// The window hears once that the panel is gone when no node answers, and once that it is back.
TEST_F(ProxyE2E, PanelLossAndReturnAreToldOnce) {
  const std::vector<bool> before = h->panelTold();
  for (size_t i = 0; i < panel->nodes().size(); ++i) ASSERT_TRUE(panel->blockNode(static_cast<int>(i)));
  EXPECT_TRUE(eventually([&] { return !h->app().PanelReachable(); }));
  // A failed request keeps it so.
  auto r = h->window().get("/t/echo");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), 502u);
  ASSERT_TRUE(panel->unblockNode(1));
  EXPECT_TRUE(eventually([&] { return h->app().PanelReachable(); }));
  ASSERT_TRUE(panel->unblockNode(0));
  std::vector<bool> want = before;
  want.insert(want.end(), {false, true});
  EXPECT_EQ(h->panelTold(), want);
}

// Runs last: it leaves node 1 in use.
TEST_F(ProxyE2E, ZFailOverCancelsInFlightAndMovesToTheOtherNode) {
  AppTest::resetChoice(h->app());
  auto first = echo(request("GET", "/t/echo"));
  ASSERT_EQ(first.at("node").as_string(), panel->nodes()[0].IP.str());

  std::optional<unsigned> slowStatus;
  std::jthread slow([&] {
    auto r = h->window().get("/t/slow?ms=60000");
    if (r) slowStatus = r->status();
  });
  ASSERT_TRUE(eventually([] { return front::FrontTest::inflight(h->front()) == 1; }));
  ASSERT_TRUE(panel->stopNode(0));
  EXPECT_TRUE(eventually([&] { return log.contains("node " + panel->nodes()[0].Endpoint + " stopped answering"); }));
  EXPECT_TRUE(eventually([&] { return log.contains("now using node " + panel->nodes()[1].Endpoint); }));
  slow.join();
  EXPECT_EQ(slowStatus, 502u);
  EXPECT_TRUE(log.contains("proxy: "));
  EXPECT_EQ(front::FrontTest::inflight(h->front()), 0u);

  auto next = echo(request("GET", "/t/echo"));
  EXPECT_EQ(next.at("node").as_string(), panel->nodes()[1].IP.str());
  ASSERT_TRUE(panel->startNode(0));
}

}  // namespace
}  // namespace lumaq::testing
