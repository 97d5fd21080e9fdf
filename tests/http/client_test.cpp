#include "http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <future>

#include "http/respond.h"
#include "http/running_server.h"

namespace lumaq::http {
namespace {

// A dialer to the test server that counts the connections it opens.
struct CountingDialer {
  uint16_t port;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);
  Dialer dialer() const {
    return [port = port, dials = dials](const Context& ctx) {
      ++*dials;
      return dialTcp("127.0.0.1", port, ctx);
    };
  }
};

void ok(Request&, ResponseWriter& w) { writeError(w, 200, "ok"); }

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
  auto fetch = [&] {
    auto r = client.get("http://node/");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r->readUpTo(10), "ok\n");
  };
  fetch();
  fetch();
  EXPECT_EQ(*d.dials, 1) << "the second request reuses the idle connection";
  tr->closeIdleConnections();
  fetch();
  EXPECT_EQ(*d.dials, 2);
}

TEST(Transport, NoReuseWithKeepAliveOffOrPastTheIdleLifetime) {
  RunningServer s(ok);
  for (auto options : {TransportOptions{.keepAlive = false}, TransportOptions{.idleTimeout = SteadyClock::duration(0)}}) {
    CountingDialer d{s.port()};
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

TEST(Client, TimeLimits) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningServer s([released](Request&, ResponseWriter& w) {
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
    EXPECT_EQ(r.error().text(), fmt::format("Get \"{}\": {}", s.url("/slow"), c.want)) << c.name;
  }
  Client client;
  Context ctx = Context().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.cancel();
  });
  auto r = client.get(s.url("/slow"), ctx);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kCanceled)) << r.error().text();
  release.set_value();
}

TEST(Client, OverallLimitCoversTheBody) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningServer s([released](Request&, ResponseWriter& w) {
    (void)w.write("start");
    (void)w.flush();
    released.wait_for(kRawLimit);
  });
  Client client(ClientOptions{.timeout = std::chrono::milliseconds(200)});
  auto r = client.get(s.url("/"));
  ASSERT_TRUE(r) << r.error().text();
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
    EXPECT_EQ(r->status(), 200u) << c.name;
    EXPECT_EQ(*r->readUpTo(100), c.want) << c.name;
  }
}

TEST(CookieJar, HostPathAndRemoval) {
  CookieJar jar;
  auto url = [](const char* u) { return *boost::urls::parse_uri(u); };
  jar.setCookies(url("http://a.test/x/login"), {"top=1; Path=/", "here=2", "gone=3; Path=/", "gone=; Path=/; Max-Age=0"});
  EXPECT_EQ(jar.header(url("http://a.test/x/y")), "top=1; here=2");
  EXPECT_EQ(jar.header(url("http://a.test/other")), "top=1");
  EXPECT_EQ(jar.header(url("http://b.test/x/y")), "");
}

}  // namespace
}  // namespace lumaq::http
