/*
 * Tests the HTTP client and its transport over loopback connections, against either a well-behaved
 * RunningServer or a RawPanel whose script writes raw bytes and hangs up at will. A CountingDialer
 * stands between the two, so a test can tell from the number of dials whether a connection was
 * reused, replaced or never opened. RawPanel also records the request heads, which shows what was
 * really sent and how often. Tests that need a slow server block it on a shared future and release
 * it once the client has given up. The cookie jar is also tested by itself, without a server.
 */
#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "http/respond.h"
#include "http/running_server.h"
#include "platform/socket.h"

namespace lumaq::http {
namespace {

// A dialer to the test server that counts the connections it opens.
struct CountingDialer {
  uint16_t port;
  // Shared with every dialer made from this struct, so the test reads the same count that the
  // transport's copy raises.
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  Dialer dialer() const {
    return [port = port, dials = dials](const Context& ctx) {
      // Counted before the attempt, so a dial that fails counts too.
      ++*dials;
      return dialTcp("127.0.0.1", port, ctx);
    };
  }
};

// The client reads this answer back as "ok\n", newline included.
void ok(Request&, ResponseWriter& w) { writeError(w, 200, "ok"); }

// A server on a loopback port that answers with whatever bytes its script
// writes, so that it can misbehave in ways our own server never would. The
// connections are served one after the other, each numbered from 0.
class RawPanel {
 public:
  using Script = std::function<void(Conn&, int)>;
  explicit RawPanel(Script script) : script_(std::move(script)) {
    auto l = Listener::listen("127.0.0.1", 0);
    if (!l) throw std::runtime_error(l.error().text());
    port_ = l->port();
    listener_ = std::move(l->fd());
    // Started last: serve uses the listener at once, so it must be in place by then.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set before the shutdown so that a loop woken by it sees the flag. The join also waits
  // for a script still running, so a script must not block forever.
  ~RawPanel() {
    stop_ = true;
    platform::shutdownSocket(listener_.get(), platform::Shut::Both);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Request heads in the order they arrived.
  std::vector<std::string> heads() {
    std::lock_guard l(mu_);
    return heads_;
  }
  // Reads one request head (the tests' requests have no body) and records it; false at the end.
  bool readHead(Conn& c) {
    // The text can come back without the blank line when the peer closes first; such a partial
    // head is not recorded. A recorded head lacks the blank line itself.
    std::string head = readUntil(c, "\r\n\r\n");
    if (head.find("\r\n\r\n") == std::string::npos) return false;
    std::lock_guard l(mu_);
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
    return true;
  }

 private:
  void serve() {
    // n goes up only when a connection is served, so waits that time out don't use up the 100.
    for (int n = 0; n < 100;) {
      // Short waits: not every system wakes a waiting accept when another thread shuts the listener.
      auto ready = platform::waitSocket(listener_.get(), platform::kWaitRead, kAcceptWaitMs);
      if (stop_ || !ready) return;
      // Nothing arrived within this wait: go round again to look at stop_.
      if (!*ready) continue;
      auto fd = platform::acceptSocket(listener_.get());
      if (!fd) return;
      // Lives for one pass only, so a script hangs up simply by returning.
      Conn c{std::move(*fd)};
      script_(c, n++);
    }
  }
  static constexpr int kAcceptWaitMs = 50;
  std::atomic<bool> stop_{false};
  Script script_;
  Fd listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

// Has no "Connection: close", and the zero length ends the answer at once, so the client may keep
// the connection.
constexpr std::string_view kEmpty200 = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST(Transport, TargetGoesByteForByte) {
  RawPanel panel([&panel](Conn& c, int) {
    if (panel.readHead(c)) {
      (void)c.writeAll("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", Context());
    }
  });
  CountingDialer d{panel.port()};
  // The script reads one head per connection, so each case needs a fresh one; this also makes the
  // dials equal the requests sent.
  Transport tr(TransportOptions{.dialer = d.dialer(), .keepAlive = false});
  struct Case {
    std::string url;
    std::string target;  // empty: refused before anything is sent
  } cases[] = {
      {"http://node/t?ids[]=1&ids[]=2", "/t?ids[]=1&ids[]=2"},
      {"http://node/t?f={\"a\":[1,2]}", "/t?f={\"a\":[1,2]}"},
      {"http://node/a|b^c/[1]?x=`~", "/a|b^c/[1]?x=`~"},
      {"http://node/caf\xc3\xa9?\xff", "/caf\xc3\xa9?\xff"},
      {"http://node/%zz?%", "/%zz?%"},
      {"http://node?q=1", "/?q=1"},
      {"http://node", "/"},
      {"http://node:8080/x?", "/x?"},
      {"http://node/x#fragment", "/x"},
      {"http://node/a b", ""},
      {"http://node/a\r\nX-Injected: 1", ""},
      {"http://node/a\x7f", ""},
  };
  // Counts only the accepted URLs, to compare with both the recorded heads and the dials.
  size_t sent = 0;
  for (const auto& c : cases) {
    OutRequest req;
    req.url = c.url;
    auto r = tr.roundTrip(req, Context());
    if (c.target.empty()) {
      // A space, a line break or a DEL byte in the URL has to fail here; the line break would
      // otherwise add a header line of its own.
      EXPECT_FALSE(r) << c.url;
      continue;
    }
    ASSERT_TRUE(r) << c.url << ": " << r.error().text();
    ++sent;
    auto heads = panel.heads();
    // Also catches a refused URL from an earlier case that reached the server after all.
    ASSERT_EQ(heads.size(), sent);
    EXPECT_EQ(heads.back().substr(0, heads.back().find("\r\n")), "GET " + c.target + " HTTP/1.1") << c.url;
  }
  EXPECT_EQ(*d.dials, static_cast<int>(sent));
}

TEST(Transport, AnswerFieldTooLongToHoldIsAnError) {
  // 65533 + 2 = 65535, the largest 16-bit number, so one more byte no longer fits. The long name
  // is an "X" and 65533 letters, one byte over before its value is counted.
  constexpr size_t kFits = 65533;  // a field's length is 16-bit and counts two bytes of its own
  struct Case {
    const char* name;
    std::string answer;
    // The two flags differ for the trailer only: it comes after the chunks, so the head is
    // accepted and the error appears while the body is read.
    bool headerOk;
    bool bodyOk;
  } cases[] = {
      {"longest value",
       fmt::format("HTTP/1.1 200 OK\r\nX-Big: {}\r\nContent-Length: 0\r\n\r\n", std::string(kFits, 'v')), true, true},
      {"value one byte longer",
       fmt::format("HTTP/1.1 200 OK\r\nX-Big: {}\r\nContent-Length: 0\r\n\r\n", std::string(kFits + 1, 'v')), false,
       false},
      {"name too long", fmt::format("HTTP/1.1 200 OK\r\nX{}: 1\r\nContent-Length: 0\r\n\r\n", std::string(kFits, 'n')),
       false, false},
      {"trailer too long",
       fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-Big: {}\r\n\r\n",
                   std::string(kFits + 10, 'v')),
       true, false},
  };
  for (const auto& c : cases) {
    RawPanel panel([&](Conn& conn, int) {
      // Reading on to the end afterwards keeps the connection open until the client closes it, so
      // the error can't come from a hang-up.
      if (panel.readHead(conn)) (void)conn.writeAll(c.answer, Context());
      (void)readToEnd(conn);
    });
    CountingDialer d{panel.port()};
    Transport tr(TransportOptions{.dialer = d.dialer()});
    OutRequest req;
    req.url = "http://node/";
    auto r = tr.roundTrip(req, Context());
    ASSERT_EQ(r.has_value(), c.headerOk) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), kFieldTooLarge) << c.name;
      continue;
    }
    auto body = r->readUpTo(1 << 20);
    EXPECT_EQ(body.has_value(), c.bodyOk) << c.name;
    if (!body) {
      EXPECT_EQ(body.error().text(), kFieldTooLarge) << c.name;
    }
  }
}

// A kept connection that the server closes after reading the next request:
// whether it acted on it cannot be known, so only a request that is safe to
// repeat goes out again, on a fresh connection.
TEST(Transport, OnlyWhatIsSafeToRepeatIsSentAgain) {
  struct Case {
    const char* method;
    std::string_view header;  // set to a key, when not empty
    bool again;
  } cases[] = {
      {"GET", "", true},
      {"HEAD", "", true},
      {"OPTIONS", "", true},
      {"TRACE", "", true},
      {"POST", "", false},
      {"DELETE", "", false},
      {"PATCH", "", false},
      {"PUT", "", false},
      {"POST", kIdempotencyKey, true},
      {"DELETE", kIdempotencyKey, true},
      {"PATCH", "X-Idempotency-Key", false},
  };
  for (const auto& c : cases) {
    std::string name = fmt::format("{} {}", c.method, c.header);
    RawPanel panel([&panel](Conn& conn, int n) {
      if (!panel.readHead(conn)) return;
      (void)conn.writeAll(kEmpty200, Context());
      // Only connection 0 swallows a second request. A repeat arrives on connection 1 and gets the
      // normal answer.
      if (n == 0) (void)panel.readHead(conn);  // and hangs up without an answer
    });
    CountingDialer d{panel.port()};
    Transport tr(TransportOptions{.dialer = d.dialer()});
    OutRequest first;
    first.url = "http://node/first";
    auto r1 = tr.roundTrip(first, Context());
    ASSERT_TRUE(r1) << r1.error().text();
    // The first answer is read to its end so that its connection is free for the second request;
    // without reuse the case would not arise.
    EXPECT_EQ(*r1->readUpTo(10), "");

    OutRequest req;
    req.method = c.method;
    req.url = "http://node/second";
    if (!c.header.empty()) req.header.set(c.header, "k-1");
    auto r = tr.roundTrip(req, Context());
    EXPECT_EQ(r.has_value(), c.again) << name << ": " << (r ? "" : r.error().text());
    // A repeated GET makes 2 dials and 3 heads: the first request, the second, and the second
    // again. A plain POST stops at 1 dial and 2 heads, with an error.
    EXPECT_EQ(*d.dials, c.again ? 2 : 1) << name;
    EXPECT_EQ(panel.heads().size(), c.again ? 3u : 2u) << name;
  }
}

// A server that takes its time on a request over a kept connection was
// working on it: waiting in vain for its answer is no reason to send it again.
TEST(Transport, NoSecondTryAfterTheAnswerTimedOut) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RawPanel panel([&panel, released](Conn& conn, int n) {
    if (!panel.readHead(conn)) return;
    (void)conn.writeAll(kEmpty200, Context());
    // Holds the second request unanswered with the connection open, unlike the hang-up in the test
    // before. The limit keeps a failing test from hanging.
    if (n == 0 && panel.readHead(conn)) released.wait_for(kRawLimit);
  });
  CountingDialer d{panel.port()};
  // Has to be shorter than kRawLimit, or the server would hang up before the client's own limit
  // ran out.
  Transport tr(TransportOptions{.dialer = d.dialer(), .responseHeaderTimeout = std::chrono::milliseconds(100)});
  OutRequest first;
  first.url = "http://node/first";
  auto r1 = tr.roundTrip(first, Context());
  ASSERT_TRUE(r1) << r1.error().text();
  EXPECT_EQ(*r1->readUpTo(10), "");
  OutRequest slow;
  slow.url = "http://node/slow";
  auto r = tr.roundTrip(slow, Context());
  // Comes before the checks, since a failed ASSERT returns at once and the panel's destructor
  // would then wait out kRawLimit.
  release.set_value();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kHeaderTimeout);
  EXPECT_EQ(*d.dials, 1);
}

TEST(Transport, DialerDecidesWhereConnectionsGo) {
  RunningServer s(ok);
  CountingDialer d{s.port()};
  Client client(ClientOptions{.transport = std::make_shared<Transport>(TransportOptions{.dialer = d.dialer()})});
  auto r = client.get("http://node/anything");  // the host is not looked at
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r->readUpTo(10), "ok\n");
  EXPECT_EQ(*d.dials, 1);
}

TEST(Transport, IdleConnectionsAreReusedUntilClosed) {
  RunningServer s(ok);
  CountingDialer d{s.port()};
  auto tr = std::make_shared<Transport>(TransportOptions{.dialer = d.dialer()});
  Client client(ClientOptions{.transport = tr});
  // Reads the body in full and drops the response on return, which leaves the connection idle for
  // the next call.
  auto fetch = [&] {
    auto r = client.get("http://node/");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r->readUpTo(10), "ok\n");
  };
  fetch();
  fetch();
  EXPECT_EQ(*d.dials, 1) << "the second request reuses the idle connection";
  tr->closeIdleConnections();
  // The pool was just emptied, so this one has to dial: 1 + 1 = 2.
  fetch();
  EXPECT_EQ(*d.dials, 2);
}

TEST(Transport, NoReuseWithKeepAliveOffOrPastTheIdleLifetime) {
  RunningServer s(ok);
  // Two ways to the same result: with a lifetime of zero, a connection is too old by the time the
  // next request wants it.
  for (auto options :
       {TransportOptions{.keepAlive = false}, TransportOptions{.idleTimeout = SteadyClock::duration(0)}}) {
    CountingDialer d{s.port()};
    // options is a copy for this round, so each variant counts with its own dialer.
    options.dialer = d.dialer();
    Client client(ClientOptions{.transport = std::make_shared<Transport>(options)});
    for (int i = 0; i < 2; ++i) {
      auto r = client.get("http://node/");
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r->readUpTo(10), "ok\n");
    }
    EXPECT_EQ(*d.dials, 2);
  }
}

// A page's resources come over many connections at once; every one of them
// is kept for the next page, and one beyond the pool's size is not.
TEST(Transport, KeepsAsManyIdleConnectionsAsThePoolHolds) {
  const int held = TransportOptions{}.maxIdlePerHost;
  // One wave has held + 1 connections open together; twice the pool leaves room for them, so the
  // server's limits don't decide the result.
  RunningServer s(ok, ServerOptions{.maxConnections = 2 * held, .maxUnproven = 2 * held});
  CountingDialer d{s.port()};
  auto tr = std::make_shared<Transport>(TransportOptions{.dialer = d.dialer()});
  Client client(ClientOptions{.transport = tr});
  // All open at once, so that none can reuse another's connection.
  auto wave = [&] {
    // Holding the responses with their bodies unread keeps each connection busy until the whole
    // wave is open.
    std::vector<Response> open;
    for (int i = 0; i <= held; ++i) {
      auto r = client.get("http://node/");
      ASSERT_TRUE(r) << r.error().text();
      open.push_back(std::move(*r));
    }
    for (auto& r : open) EXPECT_EQ(*r.readUpTo(10), "ok\n");
  };
  wave();
  EXPECT_EQ(*d.dials, held + 1);
  wave();
  // With a pool of 10, the first wave dials 11 and keeps 10; the second reuses those 10 and dials
  // 1 more, 12 in all.
  EXPECT_EQ(*d.dials, held + 2) << "the pool's connections are reused, the one beyond it was closed";
}

TEST(Client, TimeLimits) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningServer s([released](Request&, ResponseWriter& w) {
    // Keeps every request of this test without an answer, so that only a limit or the cancel can
    // end it.
    released.wait_for(kRawLimit);
    writeError(w, 200, "late");
  });
  struct Case {
    const char* name;
    ClientOptions options;
    std::string_view want;
  } cases[] = {
      {"overall", ClientOptions{.timeout = std::chrono::milliseconds(100)}, kDeadlineExceeded},
      {"response header",
       ClientOptions{.transport = std::make_shared<Transport>(
                         TransportOptions{.responseHeaderTimeout = std::chrono::milliseconds(100)})},
       kHeaderTimeout},
  };
  for (auto& c : cases) {
    Client client(c.options);
    auto r = client.get(s.url("/slow"));
    ASSERT_FALSE(r) << c.name;
    // The two limits give different texts, which shows which one struck; the client puts the
    // method and URL in front.
    EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": {}", s.url("/slow"), c.want)) << c.name;
  }
  // Has no limits set by the test, so the cancel is what should end the request.
  Client client;
  Context ctx = Context().withCancel();
  std::thread canceller([ctx] {
    // Gives the request time to get under way, so that the cancel meets a waiting call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto r = client.get(s.url("/slow"), ctx);
  // Joined before the ASSERT, because returning with a joinable std::thread ends the whole
  // program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();
  // Lets the waiting handlers finish before the server is destroyed.
  release.set_value();
}

TEST(Client, OverallLimitCoversTheBody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningServer s([released](Request&, ResponseWriter& w) {
    (void)w.write("start");
    (void)w.flush();
    // The head and "start" have been flushed by now, so get succeeds and the limit can only strike
    // while the body is read.
    released.wait_for(kRawLimit);
  });
  Client client(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto r = client.get(s.url("/"));
  ASSERT_TRUE(r) << r.error().text();
  // Asks for more than the 5 bytes sent, so it has to wait for the rest. The outcome is an error,
  // not the part that came, and it carries no method or URL in front.
  auto body = r->readUpTo(100);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().text(), kDeadlineExceeded);
  release.set_value();
}

TEST(Client, CookiesAndRedirects) {
  RunningServer s([](Request& req, ResponseWriter& w) {
    if (req.path() == "/login") {
      w.header().insert(bhttp::field::set_cookie, "s=1; Path=/; HttpOnly; SameSite=Strict");
      w.header().set(bhttp::field::location, "/home");
      w.writeHeader(303);
      return;
    }
    // Echoes the Cookie field of the redirected request; the brackets make a missing cookie
    // visible as "[]".
    writeError(w, 200, fmt::format("cookie [{}]", std::string_view(req.get(bhttp::field::cookie))));
  });
  struct Case {
    const char* name;
    ClientOptions options;
    const char* want;
  } cases[] = {
      {"plain client", ClientOptions{}, "cookie []\n"},
      {"cookie client", ClientOptions{.jar = std::make_shared<CookieJar>()}, "cookie [s=1]\n"},
  };
  for (auto& c : cases) {
    Client client(c.options);
    auto r = client.get(s.url("/login"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // The 303 itself never reaches the caller: both clients follow it to /home, and only the one
    // with a jar brings the cookie along.
    EXPECT_EQ(r->status(), 200u) << c.name;
    EXPECT_EQ(*r->readUpTo(100), c.want) << c.name;
  }
}

TEST(CookieJar, HostPathAndRemoval) {
  CookieJar jar;
  // The result is a view into the text, which is fine for the string literals used here.
  auto url = [](const char* u) { return *boost::urls::parse_uri(u); };
  // "here" names no path, so it gets the directory of the URL that set it, /x, and goes to /x/y
  // but not to /other. The second "gone" has the same name and path as the first, so its Max-Age=0
  // removes it.
  jar.setCookies(url("http://a.test/x/login"),
                 {"top=1; Path=/", "here=2", "gone=3; Path=/", "gone=; Path=/; Max-Age=0"});
  EXPECT_EQ(jar.header(url("http://a.test/x/y")), "top=1; here=2");
  EXPECT_EQ(jar.header(url("http://a.test/other")), "top=1");
  // The cookies were set by a.test without a Domain, so another host gets none, even for the same
  // path.
  EXPECT_EQ(jar.header(url("http://b.test/x/y")), "");
}

}  // namespace
}  // namespace lumaq::http
