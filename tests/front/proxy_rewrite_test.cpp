#include "front/proxy_rewrite.h"

#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "front/proxy_cookies.h"

namespace lumaq::front {
namespace {

namespace bhttp = boost::beast::http;

using Headers = std::vector<std::pair<std::string, std::string>>;

bhttp::request_header<> request(std::string target, const Headers& headers) {
  bhttp::request_header<> h;
  h.method(bhttp::verb::get);
  h.target(target);
  h.set(bhttp::field::host, "127.0.0.1:4567");
  for (const auto& [name, value] : headers) h.insert(name, value);
  return h;
}

// Every value of the header, in order.
std::vector<std::string> values(const bhttp::fields& h, std::string_view name) {
  std::vector<std::string> out;
  auto [b, e] = h.equal_range(name);
  for (auto it = b; it != e; ++it) out.emplace_back(it->value());
  return out;
}

using Values = std::vector<std::string>;

TEST(ProxyRewrite, TargetHostAndVersion) {
  auto h = request("/x?y=1", {{"X-Lumaq-App-Version", "9.9"}, {"X-Lumaq-App-Version", "8"}});
  ASSERT_TRUE(rewriteForPanel(h, "0.2.5"));
  EXPECT_EQ(h.target(), "/x?y=1");
  EXPECT_EQ(values(h, "Host"), Values{"node"});
  EXPECT_EQ(values(h, "X-Lumaq-App-Version"), Values{"0.2.5"});

  auto bare = request("/", {{"X-Lumaq-App-Version", "9.9"}});
  ASSERT_TRUE(rewriteForPanel(bare, ""));
  EXPECT_EQ(values(bare, "X-Lumaq-App-Version"), Values{});
}

TEST(ProxyRewrite, Targets) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/x?y=1", "/x?y=1"},
      {"/", "/"},
      {"/a/b?", "/a/b?"},
      {"/q?b=2&a=1;c=3", "/q?b=2"},
      {"/q?a=%zz", "/q"},
      {"/q?z=%41&a=1&c=%", "/q?a=1&z=A"},
      {"http://127.0.0.1:9/p/q?r=1", "/p/q?r=1"},
      {"http://127.0.0.1:9", "/"},
      {"/%2F/x?k=v", "/%2F/x?k=v"},
      {"/t?ids[]=1&ids[]=2", "/t?ids[]=1&ids[]=2"},
      {"/a|b^c/[1]?q={%22k%22:[1]}", "/a|b^c/[1]?q={%22k%22:[1]}"},
      {"/caf\xc3\xa9?n=\xc3\xa9", "/caf\xc3\xa9?n=\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(panelTarget(c.in), c.want) << c.in;
}

TEST(ProxyRewrite, Cookies) {
  struct Case {
    const char* name;
    Headers cookies;
    Values want;
  } cases[] = {
      {"session cookie taken out", {{"Cookie", "a=1; lumaq_app=abc; b=2"}}, {"a=1; b=2"}},
      {"only the session cookie", {{"Cookie", "lumaq_app=abc"}}, {}},
      {"several headers joined in order",
       {{"Cookie", "a=1"}, {"Cookie", "lumaq_app=x; c=3"}, {"Cookie", "b=2"}},
       {"a=1; c=3; b=2"}},
      {"every session cookie goes", {{"Cookie", "lumaq_app=1; lumaq_app=2; z=9"}}, {"z=9"}},
      {"name match is exact", {{"Cookie", "LUMAQ_APP=1; lumaq_app2=2"}}, {"LUMAQ_APP=1; lumaq_app2=2"}},
      {"malformed cookies dropped", {{"Cookie", "bad name=1; v=a\"b; w=a\\b; =3; ok=1;;  ; x=\"q\""}}, {"ok=1; x=q"}},
      {"name without value kept", {{"Cookie", "flag"}}, {"flag="}},
      {"space in value quoted", {{"Cookie", "s=\"a b\"; t=c,d"}}, {"s=\"a b\"; t=\"c,d\""}},
      {"no cookies", {}, {}},
  };
  for (const auto& c : cases) {
    auto h = request("/", c.cookies);
    ASSERT_TRUE(rewriteForPanel(h, "1"));
    EXPECT_EQ(values(h, "Cookie"), c.want) << c.name;
  }
}

TEST(ProxyRewrite, CookiesThatOneHeaderCannotHoldAreRefused) {
  // Every header fits on its own; what counts is the one header they become:
  // "a=…; b=…", quotes included, the session cookie left out.
  constexpr size_t kLimit = kMaxFieldValue;
  std::string a = "a=" + std::string(40000, 'x');
  std::string session = "lumaq_app=" + std::string(20000, 's');
  struct Case {
    const char* name;
    Headers cookies;
    bool fits;
  } cases[] = {
      {"exactly the limit",
       {{"Cookie", a}, {"Cookie", session}, {"Cookie", "b=" + std::string(kLimit - a.size() - 4, 'y')}},
       true},
      {"one byte more", {{"Cookie", a}, {"Cookie", "b=" + std::string(kLimit - a.size() - 3, 'y')}}, false},
      {"the quotes count",
       {{"Cookie", a}, {"Cookie", "b=\"" + std::string(kLimit - a.size() - 5, ' ') + "x\""}},
       false},
  };
  for (const auto& c : cases) {
    auto h = request("/", c.cookies);
    auto s = rewriteForPanel(h, "1");
    ASSERT_EQ(s.has_value(), c.fits) << c.name;
    if (c.fits) {
      ASSERT_EQ(values(h, "Cookie").size(), 1u) << c.name;
      EXPECT_EQ(values(h, "Cookie")[0].size(), kLimit) << c.name;
    } else {
      EXPECT_EQ(s.error().text(), kCookiesTooLarge) << c.name;
    }
  }
}

TEST(ProxyRewrite, HopByHopAndForwardingHeaders) {
  auto h = request("/", {{"Connection", "keep-alive, X-Private"},
                         {"Connection", "x-other"},
                         {"X-Private", "1"},
                         {"X-Other", "2"},
                         {"Keep-Alive", "timeout=5"},
                         {"Proxy-Connection", "keep-alive"},
                         {"Proxy-Authorization", "Basic eA=="},
                         {"Proxy-Authenticate", "Basic"},
                         {"Trailer", "X-T"},
                         {"Transfer-Encoding", "chunked"},
                         {"Upgrade", "websocket"},
                         {"Te", "deflate"},
                         {"Forwarded", "for=1.2.3.4"},
                         {"X-Forwarded-For", "1.2.3.4"},
                         {"X-Forwarded-Host", "h"},
                         {"X-Forwarded-Proto", "https"},
                         {"Accept", "text/html"},
                         {"User-Agent", "window"}});
  ASSERT_TRUE(rewriteForPanel(h, ""));
  for (const char* gone : {"Connection", "X-Private", "X-Other", "Keep-Alive", "Proxy-Connection",
                           "Proxy-Authorization", "Proxy-Authenticate", "Trailer", "Transfer-Encoding", "Upgrade", "Te",
                           "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) {
    EXPECT_EQ(values(h, gone), Values{}) << gone;
  }
  EXPECT_EQ(values(h, "Accept"), Values{"text/html"});
  EXPECT_EQ(values(h, "User-Agent"), Values{"window"});
}

TEST(ProxyRewrite, TrailersOfferedSurvive) {
  auto h = request("/", {{"Te", "gzip, Trailers"}});
  ASSERT_TRUE(rewriteForPanel(h, ""));
  EXPECT_EQ(values(h, "Te"), Values{"trailers"});
}

TEST(ProxyRewrite, UpgradeKeepsItsHeaders) {
  auto h =
      request("/ws", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "k"}});
  ASSERT_TRUE(rewriteForPanel(h, ""));
  EXPECT_EQ(values(h, "Connection"), Values{"Upgrade"});
  EXPECT_EQ(values(h, "Upgrade"), Values{"websocket"});
  EXPECT_EQ(values(h, "Sec-WebSocket-Key"), Values{"k"});
  EXPECT_EQ(upgradeType(h), "websocket");
}

TEST(ProxyRewrite, UpgradeToUnprintableProtocolRefused) {
  auto h = request("/ws", {{"Connection", "upgrade"}, {"Upgrade", "web\x01sock"}});
  auto s = rewriteForPanel(h, "");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "client tried to switch to invalid protocol \"web\\x01sock\"");
}

TEST(ProxyRewrite, UpgradeAnswerMustMatch) {
  bhttp::fields ok;
  ok.set(bhttp::field::connection, "Upgrade");
  ok.set(bhttp::field::upgrade, "WebSocket");
  EXPECT_TRUE(checkUpgradeAnswer("websocket", ok));
  auto other = checkUpgradeAnswer("h2c", ok);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "backend tried to switch protocol \"WebSocket\" when \"h2c\" was requested");
  bhttp::fields none;
  EXPECT_FALSE(checkUpgradeAnswer("websocket", none));
}

TEST(ProxyRewrite, AnswerHopByHopRemoved) {
  bhttp::fields f;
  f.insert("Connection", "close, X-Hop");
  f.insert("X-Hop", "1");
  f.insert("Transfer-Encoding", "chunked");
  f.insert("Content-Type", "text/event-stream");
  removeHopByHop(f);
  EXPECT_EQ(values(f, "Connection"), Values{});
  EXPECT_EQ(values(f, "X-Hop"), Values{});
  EXPECT_EQ(values(f, "Transfer-Encoding"), Values{});
  EXPECT_EQ(values(f, "Content-Type"), Values{"text/event-stream"});
}

TEST(ProxyRewrite, ContentLengthBecomesOnePlainNumber) {
  struct Case {
    Headers in;
    std::optional<std::string> want;  // none: refused
  } cases[] = {
      {{{"Content-Length", "5"}}, "5"},
      {{{"Content-Length", "005"}}, "5"},
      {{{"Content-Length", "5,5"}}, "5"},
      {{{"Content-Length", "5, 5"}}, "5"},
      {{{"Content-Length", "5"}, {"Content-Length", "5"}}, "5"},
      {{{"Content-Length", "0"}, {"Content-Length", "00"}}, "0"},
      {{{"Content-Length", "5"}, {"Content-Length", "6"}}, std::nullopt},
      {{{"Content-Length", "5,6"}}, std::nullopt},
      {{{"Content-Length", "5,"}}, std::nullopt},
      {{{"Content-Length", "+5"}}, std::nullopt},
      {{{"Content-Length", "-5"}}, std::nullopt},
      {{{"Content-Length", "5x"}}, std::nullopt},
      {{{"Content-Length", "99999999999999999999"}}, std::nullopt},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto h = request("/", c.in);
    auto s = rewriteForPanel(h, "");
    std::string label = c.in.empty() ? "(none)" : c.in[0].second;
    if (!c.want) {
      ASSERT_FALSE(s) << label;
      EXPECT_EQ(s.error().text(), kConflictingLength) << label;
      continue;
    }
    ASSERT_TRUE(s) << label << ": " << s.error().text();
    EXPECT_EQ(values(h, "Content-Length"), c.want->empty() ? Values{} : Values{*c.want}) << label;
  }
}

TEST(ProxyRewrite, TheAnswerNeverSetsTheWindowsCookie) {
  bhttp::fields f;
  f.insert("Set-Cookie", "a=1; Path=/");
  f.insert("Set-Cookie", "lumaq_app=stolen; Path=/; HttpOnly");
  f.insert("Set-Cookie", " lumaq_app =x");
  f.insert("Set-Cookie", "lumaq_appx=2");
  f.insert("Set-Cookie", "LUMAQ_APP=3");
  f.insert("Set-Cookie", "lumaq_app");  // no "=": a nameless cookie with that value
  f.insert("Content-Type", "text/html");
  removeWindowCookie(f);
  EXPECT_EQ(values(f, "Set-Cookie"), (Values{"a=1; Path=/", "lumaq_appx=2", "LUMAQ_APP=3", "lumaq_app"}));
  EXPECT_EQ(values(f, "Content-Type"), Values{"text/html"});
}

}  // namespace
}  // namespace lumaq::front
