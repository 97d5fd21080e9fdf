// The local server's access control against a started App.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "front/access.h"
#include "customerapp/app_fixture.h"

namespace lumaq::front {
namespace {

using customerapp::Answer;
using customerapp::AppFixture;
using customerapp::AppTest;
using customerapp::Mode;
using Access = AppFixture;

constexpr std::string_view kReconnectMarker = "<p id=\"m\">Reconnecting\u2026</p>";

// Calls guardDecision directly, without a server. Each of the 16 requests is judged once with the
// right cookie and eight times without it, so a reason for refusing the cookie that changed the
// answer would show up.
TEST(GuardDecision, Table) {
  using enum GuardOutcome;
  const std::string good(64, 'c');
  // Every way of not carrying the cookie handed out; each gets the same answers.
  const struct {
    // In the row with both values empty the two compare equal, yet nothing has been handed out, so
    // equality alone must not admit. The rows one character longer and shorter rule out a match on
    // part of the value.
    const char* name;
    std::optional<std::string> sent;  // nullopt: no session cookie in the request
    std::string issued;               // empty: none handed out yet
  } refused[] = {
      {"none sent, none issued", std::nullopt, ""},
      {"an empty one before any launch", "", ""},
      {"a value before any launch", good, ""},
      {"none sent", std::nullopt, good},
      {"a wrong one", "wrong", good},
      {"one character more", good + "0", good},
      {"one character less", good.substr(1), good},
      {"an empty one", "", good},
  };
  const struct {
    const char* method;
    const char* path;
    const char* marker;  // empty: no X-Requested-With
    // The cookie is judged before the marker: POST /app/forget without a marker is Forbidden here
    // and MissingMarker only once the cookie is right. Reconnect is kept for a GET outside /app/
    // with no marker; the same GET with marker "x" is Forbidden.
    GuardOutcome refusedWith;
    // MissingMarker needs both a path under /app/ and a method other than exactly GET or HEAD. The
    // marker has to match "lumaq-control" to the letter, so "LUMAQ-CONTROL" and "x" count as
    // absent.
    GuardOutcome admittedWith;
  } asks[] = {
      {"GET", "/", "", Reconnect, Admitted},
      {"GET", "/dashboard", "", Reconnect, Admitted},
      {"GET", "/", "lumaq-control", Forbidden, Admitted},
      {"GET", "/", "x", Forbidden, Admitted},
      {"GET", "/app/setup", "", Forbidden, Admitted},
      {"GET", "/app/status", "lumaq-control", Forbidden, Admitted},
      {"HEAD", "/", "", Forbidden, Admitted},
      {"HEAD", "/app/status", "", Forbidden, Admitted},
      {"POST", "/", "", Forbidden, Admitted},
      {"POST", "/panel/api", "", Forbidden, Admitted},  // no marker needed outside /app/
      {"POST", "/app", "", Forbidden, Admitted},        // "/app" itself is not under /app/
      {"POST", "/app/forget", "lumaq-control", Forbidden, Admitted},
      {"POST", "/app/forget", "", Forbidden, MissingMarker},
      {"POST", "/app/forget", "LUMAQ-CONTROL", Forbidden, MissingMarker},
      {"DELETE", "/app/", "x", Forbidden, MissingMarker},
      {"get", "/app/status", "", Forbidden, MissingMarker},  // methods are case-sensitive
  };
  for (const auto& a : asks) {
    std::string what = fmt::format("{} {} marker [{}]", a.method, a.path, a.marker);
    EXPECT_EQ(guardDecision(good, good, a.method, a.path, a.marker), a.admittedWith) << what;
    for (const auto& c : refused) {
      EXPECT_EQ(guardDecision(c.sent, c.issued, a.method, a.path, a.marker), a.refusedWith) << what << ", " << c.name;
    }
  }
}

// Each outcome as the server writes it, with the cookie taken from the request's header.
TEST_F(Access, GuardAnswers) {
  // Served stands for whatever the handler answers, even an error such as 503, so only a 403 fails
  // it. The other three are all 403 and are told apart by body.
  enum Want { Reconnect, Forbidden, Marker, Served };
  struct Row {
    std::string cookie;  // "" sends no Cookie header
    const char* method;
    const char* path;
    const char* marker;
    Want want;
  };
  auto check = [&](const Row& r) {
    http::Fields h;
    if (!r.cookie.empty()) h.set(http::bhttp::field::cookie, r.cookie);
    // Tests the first character, so an empty marker leaves the header out instead of sending it
    // with an empty value.
    if (*r.marker) h.set("X-Requested-With", r.marker);
    Answer got = send(r.method, r.path, h);
    std::string what = fmt::format("{} {} cookie [{}] marker [{}]", r.method, r.path, r.cookie, r.marker);
    switch (r.want) {
      case Reconnect:
        EXPECT_EQ(got.status, 403u) << what;
        EXPECT_NE(got.body.find(kReconnectMarker), std::string::npos) << what;
        break;
      case Forbidden:
        EXPECT_EQ(got.status, 403u) << what;
        // A HEAD answer has no body. The std::string makes this a comparison of text; two char
        // pointers would compare addresses.
        EXPECT_EQ(got.body, r.method == std::string("HEAD") ? "" : "forbidden\n") << what;
        break;
      case Marker:
        EXPECT_EQ(got.status, 403u) << what;
        EXPECT_EQ(got.body, "missing X-Requested-With\n") << what;
        break;
      case Served:
        EXPECT_NE(got.status, 403u) << what << ": " << got.body;
        break;
    }
  };
  // Has to run before launch(): the empty cookie value then equals the empty issued value, the
  // case that GuardDecision covers without a server.
  check({"lumaq_app=", "GET", "/", "", Reconnect});  // before the launch
  std::string good = launch();
  const Row rows[] = {
      {"", "GET", "/", "", Reconnect},
      {"", "GET", "/app/setup", "", Forbidden},
      {"", "HEAD", "/", "", Forbidden},
      {"lumaq_app=wrong; lumaq_app=" + good, "GET", "/app/status", "", Forbidden},  // the first one counts
      {"a=1; lumaq_app=" + good, "GET", "/app/status", "", Served},
      {"lumaq_app=" + good, "POST", "/app/forget", "", Marker},
      {"lumaq_app=" + good, "POST", "/app/forget", "lumaq-control", Served},
      {"lumaq_app=" + good, "POST", "/panel/api", "", Served},
  };
  for (const Row& r : rows) check(r);
}

TEST_F(Access, ReconnectPage) {
  Answer a = send("GET", "/");
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.header[http::bhttp::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(a.header[http::bhttp::field::cache_control], "no-store");
  EXPECT_EQ(a.header.count("X-Content-Type-Options"), 0u);
  for (std::string_view part : {
           std::string_view("<!doctype html>"),
           std::string_view("<meta charset=\"utf-8\">"),
           std::string_view("<title>lumaq control</title>"),
           std::string_view("font:15px system-ui,sans-serif;margin:2rem"),
           kReconnectMarker,
           std::string_view("if (window.appRelaunch) appRelaunch().catch(() => {}); else "
                            "document.getElementById('m').textContent = 'forbidden'"),
           std::string_view("This window could not reconnect. Close lumaq control completely (right-click its icon in "
                            "the taskbar, Close window) and open it again."),
           std::string_view("}, 8000)"),
       }) {
    EXPECT_NE(a.body.find(part), std::string::npos) << part;
  }
}

// Follows one key through its life: refused tries leave it usable, the first right one turns it
// into a cookie, and from then on the key is dead while the cookie lives.
TEST_F(Access, LaunchOnce) {
  std::string key = keyOf(web->LaunchURL());
  EXPECT_TRUE(web->LaunchURL().starts_with(web->Base() + "/app/launch?k="));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);

  // A wrong key, no key, or the right key behind a wrong first one hand out nothing.
  for (std::string target : {"/app/launch?k=" + std::string(64, '0'), std::string("/app/launch"),
                             "/app/launch?k=" + key + "0", "/app/launch?k=bad&k=" + key}) {
    // None of these may use the key up, or the right request after the loop would fail.
    Answer a = send("GET", target);
    EXPECT_EQ(a.status, 403u) << target;
    EXPECT_EQ(a.body, "forbidden\n") << target;
    EXPECT_EQ(a.header.count(http::bhttp::field::set_cookie), 0u) << target;
  }
  Answer a = send("GET", "/app/launch?k=" + key + "&k=bad");  // only the first k counts
  EXPECT_EQ(a.status, 303u);
  EXPECT_EQ(a.header[http::bhttp::field::location], "/");
  std::string set(a.header[http::bhttp::field::set_cookie]);
  // Stops the test unless exactly 64 characters are left for the value, because the substr below
  // cuts by position: "lumaq_app=" is 10 characters long, so the value starts at 10.
  ASSERT_EQ(set.size(), std::string("lumaq_app=; Path=/; HttpOnly; SameSite=Strict").size() + 64) << set;
  std::string value = set.substr(10, 64);
  EXPECT_EQ(set, "lumaq_app=" + value + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos);

  Answer twice = send("GET", "/app/launch?k=" + key);
  EXPECT_EQ(twice.status, 403u);
  EXPECT_EQ(twice.body, "forbidden\n");
  EXPECT_EQ(send("GET", "/app/status", withCookie(value)).status, 200u) << "the first cookie stays valid";
}

TEST_F(Access, HeadLaunchHandsOutTheCookie) {
  Answer a = send("HEAD", "/app/launch?k=" + keyOf(web->LaunchURL()));
  EXPECT_EQ(a.status, 303u);
  std::string set(a.header[http::bhttp::field::set_cookie]);
  ASSERT_TRUE(set.starts_with("lumaq_app="));
  EXPECT_EQ(send("GET", "/app/status", withCookie(set.substr(10, 64))).status, 200u);
}

// Replaces the server's clock with t, so a test moves time by assigning to it and never has to
// wait. The lambda reads t at each call, so a change takes effect at once.
class Relaunching : public AppFixture {
 protected:
  void prepare(front::Front& f) override {
    front::FrontTest::setClock(f, [this] { return t; });
  }
  SteadyClock::time_point t = SteadyClock::now();
};

// Timeline in seconds from the start: relaunches at 0, 10 and 20 go through, one at 30 is dropped,
// and one at 60 goes through because the first has left the window.
TEST_F(Relaunching, ThreeAMinute) {
  std::string oldKey = keyOf(web->LaunchURL());
  std::string oldCookie = launch();
  std::vector<std::string> keys{oldKey};
  for (int i = 0; i < 3; ++i) {
    web->Relaunch();
    std::string k = keyOf(web->LaunchURL());
    EXPECT_NE(k, keys.back()) << i;
    keys.push_back(k);
    ASSERT_EQ(navigations().size(), static_cast<size_t>(i + 1));
    EXPECT_EQ(navigations().back(), "/app/launch?k=" + k);
    t += std::chrono::seconds(10);
  }
  // After the first relaunch the old cookie and the old key are refused.
  EXPECT_EQ(send("GET", "/app/status", withCookie(oldCookie)).status, 403u);
  EXPECT_EQ(send("GET", "/app/launch?k=" + oldKey).status, 403u);

  // Over the limit, the key stays as it was and the window is not navigated.
  web->Relaunch();  // the fourth within a minute
  EXPECT_EQ(keyOf(web->LaunchURL()), keys.back());
  EXPECT_EQ(navigations().size(), 3u);

  // The loop left t at 30, so this gives 0 + 60. At exactly 60 the first relaunch no longer
  // counts, which leaves only those at 10 and 20 in the window.
  t = t - std::chrono::seconds(30) + std::chrono::seconds(60);  // exactly 60 s after the first
  web->Relaunch();
  EXPECT_NE(keyOf(web->LaunchURL()), keys.back());
  EXPECT_EQ(navigations().size(), 4u);
  EXPECT_EQ(send("GET", "/app/launch?k=" + keyOf(web->LaunchURL())).status, 303u);
}

class HandOver : public AppFixture {
 protected:
  void options(front::Options& o) override {
    o.ForwardToken = SecretText(std::string(token));
    o.OnForward = [this](std::string_view activation) {
      // The test body reads the vector under the same lock, since the server may call back from
      // another thread.
      std::lock_guard l(mu);
      activations.emplace_back(activation);
    };
  }
  Answer hand(std::string_view tok, std::string body) {
    http::Fields h;
    h.set("X-Forward-Token", tok);
    return send("POST", "/app/forward", h, std::move(body));
  }
  std::string token = std::string(64, 'a');
  std::mutex mu;
  std::vector<std::string> activations;  // of every OnForward call
};

// The rows show the order of the checks: token, then size and shape of the body, then the
// callback, then the link. A wrong token with activation "x" records nothing, while a bad link
// with the right token still records "a-token" although the answer is 422.
TEST_F(HandOver, TokenBodyAndLink) {
  struct Case {
    std::string token;
    // Field names match without regard to case ("LINK", "Activation"), unknown fields are ignored
    // and text after the JSON value is tolerated, but an activation that is not a string makes the
    // whole body bad.
    std::string body;
    unsigned status;
    std::string answer;
    // A running total, not the calls of this row alone. An unchanged list means the request was
    // refused before the callback; a call without an activation adds "".
    std::vector<std::string> activations;  // of the OnForward calls so far
  } cases[] = {
      {"", "{\"link\":\"\"}", 403, "forbidden\n", {}},
      {std::string(64, 'b'), "{\"link\":\"\",\"activation\":\"x\"}", 403, "forbidden\n", {}},
      {token, "{\"link\":\"" + std::string(9000, 'x') + "\"}", 400, "bad request\n", {}},
      {token, "not json", 400, "bad request\n", {}},
      {token, "[1]", 400, "bad request\n", {}},
      {token, "{\"link\":\"\",\"activation\":7}", 400, "bad request\n", {}},
      {token, "{\"link\":\"\",\"other\":1} trailing", 204, "", {""}},
      {token, "{\"link\":\"\",\"Activation\":\"desk_TIME42\"}", 204, "", {"", "desk_TIME42"}},
      {token,
       "{\"LINK\":\"nonsense\",\"activation\":\"a-token\"}",
       422,
       "not an invitation link\n",
       {"", "desk_TIME42", "a-token"}},
  };
  for (const auto& c : cases) {
    Answer a = hand(c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(a.body, c.answer) << c.body.substr(0, 40);
    std::lock_guard l(mu);
    EXPECT_EQ(activations, c.activations) << c.body.substr(0, 40);
  }
  // The refused link became the problem shown to the user.
  std::string cookie = launch();
  EXPECT_EQ(send("GET", "/app/status", withCookie(cookie)).body,
            "{\"enrolled\":false,\"mode\":\"none\",\"problem\":\"not an invitation link\"}\n");
}

// Unlike HandOver, this test configures no ForwardToken, and an empty header must not pass as a
// match for that.
TEST_F(Access, EmptyForwardTokenRefusesEveryHandOver) {
  http::Fields h;
  h.set("X-Forward-Token", "");
  Answer a = send("POST", "/app/forward", h, "{\"link\":\"\"}");
  EXPECT_EQ(a.status, 403u);
  EXPECT_EQ(a.body, "forbidden\n");
}

TEST_F(Access, RoutesReachTheirHandlers) {
  // The POST below also needs the marker: without it the guard would answer 403 before any route
  // is chosen.
  std::string cookie = launch();
  // A POST to a GET route falls to the catch-all, which in mode "none" forwards nothing.
  Answer post = send("POST", "/app/setup", withCookie(cookie, "lumaq-control"));
  EXPECT_EQ(post.status, 503u);
  EXPECT_EQ(post.body, "not set up yet\n");
  Answer other = send("GET", "/app/x", withCookie(cookie));
  EXPECT_EQ(other.status, 200u);
  EXPECT_NE(other.body.find("<h2>Set up this computer</h2>"), std::string::npos);
  Answer dir = send("GET", "/app?x=1", withCookie(cookie));
  EXPECT_EQ(dir.status, 301u);
  EXPECT_EQ(dir.header[http::bhttp::field::location], "/app/?x=1");
}

}  // namespace
}  // namespace lumaq::front
