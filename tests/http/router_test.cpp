/*
 * Tests path cleaning, route choice and the Location of redirects. The pure functions cleanPath
 * and escapeLocation are checked against tables, while routing is judged from outside:
 * appLikeRouter is served on a loopback port and its handlers answer with their names, so the body
 * tells which route won. Paths that need cleaning must come back as a 301 to the clean form, with
 * the query kept. Cleaning and escaping meet in that Location, which is why it is also tested with
 * raw request bytes.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/respond.h"
#include "http/running_server.h"

namespace lumaq::http {
namespace {

// Apart from the root, a trailing slash is kept when the input ends in one: "/a/b/" keeps it,
// while "/a/b/.." becomes "/a" and "/a/." becomes "/a". A ".." at the root stays there, and an
// empty path becomes "/".
TEST(CleanPath, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/", "/"},         {"", "/"},         {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"},    {"//a///b", "/a/b"},
      {"/a/b/..", "/a"},  {"/a/.", "/a"},    {"/a/../../", "/"}, {"/app//setup/", "/app/setup/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The route table of the local server, each handler answering with its name.
Router appLikeRouter() {
  Router r;
  // The inner lambda holds its own copy of the name, since it runs long after named has returned.
  // writeError ends the text with a newline, which the expected bodies below allow for.
  auto named = [](std::string name) { return [name](Request&, ResponseWriter& w) { writeError(w, 200, name); }; };
  r.handle("GET", "/app/launch", named("launch"));
  r.handle("POST", "/app/forward", named("forward"));
  r.handle("GET", "/app/", named("home"));
  r.handle("GET", "/app/setup", named("setup"));
  r.handle("GET", "/app/status", named("status"));
  r.handle("POST", "/app/invite", named("invite"));
  // The empty method takes any method, so this route catches what the others refuse, such as PUT
  // on /app/launch.
  r.handle("", "/", named("proxy"));
  return r;
}

TEST(Router, MatchingRules) {
  RunningServer s(appLikeRouter().handler());
  // With redirects followed, the 301 rows would show the answer of the final page instead of the
  // status and Location under test.
  Client plain(ClientOptions{.followRedirects = false});
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* want;  // the handler's name, or the redirect's Location
  } cases[] = {
      {"GET", "/app/launch?k=1", 200, "launch"},  // exact beats the /app/ subtree
      {"HEAD", "/app/launch", 200, ""},           // GET routes take HEAD
      {"PUT", "/app/launch", 200, "proxy"},       // no method route takes it: the catch-all
      {"POST", "/app/forward", 200, "forward"},
      {"GET", "/app/forward", 200, "home"},  // the GET subtree, not the POST route
      {"GET", "/app/", 200, "home"},
      {"GET", "/app/x/y", 200, "home"},  // unregistered paths below /app/
      {"DELETE", "/app/", 200, "proxy"},
      {"POST", "/app/status", 200, "proxy"},
      {"POST", "/app/setup", 200, "proxy"},
      {"GET", "/app/setup", 200, "setup"},
      {"GET", "/", 200, "proxy"},
      {"GET", "/dashboard/devices?x=1", 200, "proxy"},
      {"POST", "/app", 200, "proxy"},  // only GET and HEAD are sent to /app/
      {"GET", "/app", 301, "/app/"},
      {"HEAD", "/app?q=1", 301, "/app/?q=1"},
      {"GET", "/app/./setup?a=b&c", 301, "/app/setup?a=b&c"},
      {"GET", "/x/../app/status", 301, "/app/status"},
      {"POST", "//app//invite?z", 301, "/app/invite?z"},
      {"GET", "/a/b/", 200, "proxy"},
  };
  for (const auto& c : cases) {
    OutRequest req;
    req.method = c.method;
    req.url = s.url(c.target);
    auto r = plain.send(req);
    ASSERT_TRUE(r) << c.method << " " << c.target << ": " << r.error().text();
    EXPECT_EQ(r->status(), c.status) << c.method << " " << c.target;
    if (c.status == 301) {
      EXPECT_EQ(r->get(bhttp::field::location), c.want) << c.target;
    } else {
      auto body = r->readUpTo(1000);
      ASSERT_TRUE(body);
      // A HEAD answer has no body, not even the newline. The method is compared as a std::string
      // because two char pointers would compare by address.
      EXPECT_EQ(*body, std::string(c.want) + (c.method == std::string("HEAD") ? "" : "\n"))
          << c.method << " " << c.target;
    }
  }
}

// Targets a client library would not send, written as raw bytes.
TEST(Router, RedirectOfAHostileTargetStaysOnThisOrigin) {
  RunningServer s(appLikeRouter().handler());
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/./\\evil.example/x", "/%5Cevil.example/x"},
      {"//\\evil.example", "/%5Cevil.example"},
      {"/.//evil.example", "/evil.example"},
      {"/./%2F%2Fevil.example?a=%41", "/%2F%2Fevil.example?a=%41"},
      {"/./a%zz/%\"<>^`{|}?q=\"x\"", "/a%25zz/%25%22%3C%3E%5E%60%7B%7C%7D?q=%22x%22"},
  };
  // Browsers treat a backslash like a slash and a leading "//" as the start of a host name. So
  // "/./\evil.example/x" must not shrink to "/\evil.example/x" unescaped, and "%2F%2F" must stay
  // encoded.
  for (const auto& c : cases) {
    std::string got =
        rawExchange(s.port(), std::string("GET ") + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(got.starts_with("HTTP/1.1 301 ")) << c.target << "\n" << got;
    EXPECT_NE(got.find(std::string("\r\nLocation: ") + c.location + "\r\n"), std::string::npos) << c.target << "\n"
                                                                                                << got;
  }
  // An absolute-form target is served by its path, never sent to "/http:/…".
  std::string abs =
      rawExchange(s.port(), "GET http://evil.example/app/setup?x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(abs.starts_with("HTTP/1.1 200 ")) << abs;
  EXPECT_TRUE(abs.ends_with("\r\n\r\nsetup\n")) << abs;
}

// A valid escape is kept and a stray percent sign is escaped: in "/%41%4" the "%41" stays, but
// "%4" lacks a digit and becomes "%254". Non-ASCII text is escaped byte by byte.
TEST(Router, LocationIsEscapedAndOriginRelative) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  } cases[] = {
      {"/\\evil.example/x", "", "/%5Cevil.example/x"},
      {"/a b", "c d", "/a%20b?c%20d"},
      {"/\xc3\xa9", "", "/%C3%A9"},
      {"/%41%4", "%", "/%41%254?%25"},
      {"/a:b@c/!$&'()*+,;=-._~", "x=1&y=?/", "/a:b@c/!$&'()*+,;=-._~?x=1&y=?/"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeLocation(c.path, c.query), c.want) << c.path;
}

}  // namespace
}  // namespace lumaq::http
