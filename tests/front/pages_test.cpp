// The app's own page in every mode, its headers, and the status line.
#include <gtest/gtest.h>

#include "customerapp/app_fixture.h"

namespace lumaq::front {
namespace {

using customerapp::Answer;
using customerapp::AppFixture;
using customerapp::AppTest;
using customerapp::Mode;
using customerapp::state;

// Launches once in SetUp and sends the resulting cookie with each get(), so the tests deal with
// page contents and not with access.
class Pages : public AppFixture {
 protected:
  void SetUp() override {
    // The base set-up has to come first: launch() needs the running server.
    AppFixture::SetUp();
    cookie = launch();
  }
  // A GET needs no X-Requested-With marker, so the cookie alone is enough. An empty accept leaves
  // the Accept header out.
  Answer get(std::string target, std::string_view accept = {}) {
    http::Fields h = withCookie(cookie);
    if (!accept.empty()) h.set(http::bhttp::field::accept, accept);
    return send("GET", std::move(target), h);
  }
  static bool has(const Answer& a, std::string_view text) { return a.body.find(text) != std::string::npos; }
  // The pages carry their style and script inline, which the policy has to allow, while
  // frame-ancestors 'none' keeps them out of frames.
  static void expectPageHeaders(const Answer& a) {
    EXPECT_EQ(a.header[http::bhttp::field::content_type], "text/html; charset=utf-8");
    EXPECT_EQ(a.header[http::bhttp::field::cache_control], "no-store");
    EXPECT_EQ(a.header["X-Content-Type-Options"], "nosniff");
    EXPECT_EQ(a.header["Content-Security-Policy"],
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
  }
  std::string cookie;
};

constexpr std::string_view kForm = "<h2>Set up this computer</h2>";
// Neither heading contains the other, because kForm closes the tag right after "computer"; a
// search for one therefore never finds the other.
constexpr std::string_view kAgain = "<h2>Set up this computer again</h2>";
constexpr std::string_view kBack = "<a href=\"/\">Back</a>";
constexpr std::string_view kFinishing = "<h2>Finishing set-up\u2026</h2>";
constexpr std::string_view kUnreachable = "<h2>The panel cannot be reached</h2>";

// The heading depends on route and mode together: in Finishing, / shows the progress heading but
// /app/setup still shows the form. That form says "again" in each mode tried other than None, and
// then has to offer a way back.
TEST_F(Pages, EachModeAndRoute) {
  struct Case {
    Mode mode;
    const char* target;
    std::string_view shown;
    // Needed besides shown, since a page carrying two headings would pass a search for the right
    // one.
    std::vector<std::string_view> absent;
  } cases[] = {
      {Mode::None, "/", kForm, {kAgain, kBack, kFinishing}}, {Mode::None, "/dashboard/devices", kForm, {kAgain}},
      {Mode::None, "/app/setup", kForm, {kAgain, kBack}},    {Mode::Finishing, "/", kFinishing, {kForm, kAgain}},
      {Mode::Finishing, "/app/setup", kAgain, {kFinishing}},  // setup always shows the form
      {Mode::Ready, "/app/setup", kAgain, {kForm}},          {Mode::Enrolling, "/app/setup", kAgain, {kForm}},
      {Mode::Ready, "/app/unregistered", kForm, {kAgain}},  // home, without Again
  };
  for (const auto& c : cases) {
    AppTest::arrange(*app, [&](AppTest::Inside& in) { in.mode = c.mode; });
    Answer a = get(c.target);
    std::string what = fmt::format("{} {}", modeName(c.mode), c.target);
    EXPECT_EQ(a.status, 200u) << what;
    expectPageHeaders(a);
    EXPECT_TRUE(has(a, "<h1>lumaq control</h1>")) << what;
    EXPECT_TRUE(has(a, c.shown)) << what;
    if (c.shown == kAgain) {
      EXPECT_TRUE(has(a, kBack)) << what;
    }
    for (auto text : c.absent) EXPECT_FALSE(has(a, text)) << what << ": " << text;
  }
}

// The fragments are searched for one by one, so their order on the page is not checked.
TEST_F(Pages, FormTexts) {
  Answer a = get("/");
  for (std::string_view text : {
           "<html lang=\"en\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>lumaq control</title>",
           "Open the invitation link from your email on this computer, or paste it here.",
           "<form id=\"f\">",
           "<textarea id=\"link\" aria-label=\"Invitation link\" placeholder=\"lumaq-control://invite/\u2026\">",
           "<p class=\"err\" id=\"msg\"></p>",
           ">Continue</button>",
           "<p class=\"muted\">An invitation works once, for 4 hours. If yours has expired, ask whoever gave you "
           "access to send a new one.</p>",
           "<summary class=\"muted\">Start again on this computer</summary>",
           "Forget this computer: its set-up, and any set-up left half-done, are removed from it. Your access is not "
           "changed; you then need a new invitation to use this computer again.",
           "id=\"forget\">Forget this computer</button>",
           "Forget this computer? You will need a new invitation to use it again.",
           "'X-Requested-With': 'lumaq-control'",
           "@media (prefers-color-scheme:dark)",
           "--accent:#3b82f6",
           "--err:#b91c1c",
       }) {
    EXPECT_TRUE(has(a, text)) << text;
  }
  // The form's own message line reads class="err" id="msg" and does not match, because here the
  // bracket follows the class directly.
  EXPECT_FALSE(has(a, "class=\"err\">")) << "no problem paragraph without a problem";
}

// Each special character has to be replaced exactly once: < becomes &lt; and not &amp;lt;, and
// both kinds of quote become numeric references.
TEST_F(Pages, ProblemIsEscaped) {
  AppTest::arrange(*app, [](AppTest::Inside& in) { in.problem = "<b>bad</b> & \"quoted\" 'x'"; });
  Answer a = get("/app/setup");
  EXPECT_TRUE(has(a, "<p class=\"err\">&lt;b&gt;bad&lt;/b&gt; &amp; &#34;quoted&#34; &#39;x&#39;</p>")) << a.body;
  EXPECT_FALSE(has(a, "<b>bad</b>"));
}

TEST_F(Pages, NonPageRequestsWhileNotSetUp) {
  for (const char* target : {"/favicon.ico", "/assets/app.js", "/a.b/c"}) {
    Answer a = get(target);
    EXPECT_EQ(a.status, 503u) << target;
    EXPECT_EQ(a.body, "not set up yet\n") << target;
  }
  // The same path answers a GET with the set-up page; a HEAD is not treated as a page request.
  EXPECT_EQ(send("HEAD", "/", withCookie(cookie)).status, 503u);
}

// The 502 comes as a full page with the usual headers for a GET that accepts HTML, and as one line
// of text for a GET that accepts only JSON or for a POST.
TEST_F(Pages, UnreachablePanel) {
  AppTest::arrange(*app, [](AppTest::Inside& in) { in.mode = Mode::Ready; });
  Answer page = get("/dashboard", "text/html,application/xhtml+xml");
  EXPECT_EQ(page.status, 502u);
  expectPageHeaders(page);
  EXPECT_TRUE(has(page, kUnreachable));
  EXPECT_TRUE(has(page,
                  "None of the panel's addresses answer this computer. Check its internet connection; the app "
                  "keeps trying."));
  EXPECT_TRUE(has(page, "<a href=\"/app/setup\">Set up this computer again, or forget it</a>"));
  EXPECT_TRUE(has(page, ">Try again</button>"));
  const std::string plain =
      "The panel cannot be reached. Check this computer's internet connection; it will try again.\n";
  Answer script = get("/api/x", "application/json");
  EXPECT_EQ(script.status, 502u);
  EXPECT_EQ(script.body, plain);
  Answer post = send("POST", "/dashboard", withCookie(cookie), "x");
  EXPECT_EQ(post.status, 502u);
  EXPECT_EQ(post.body, plain);
}

TEST_F(Pages, StatusLine) {
  Answer a = get("/app/status");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.header[http::bhttp::field::content_type], "application/json");
  EXPECT_EQ(a.header[http::bhttp::field::cache_control], "no-store");
  EXPECT_EQ(a.body, "{\"enrolled\":false,\"mode\":\"none\",\"problem\":\"\"}\n");
  AppTest::arrange(*app, [](AppTest::Inside& in) {
    // A device key and an inner address, but no nodes. The status line then says enrolled while
    // the mode is still finishing, so the two are reported separately.
    in.st = state{SecretText("dk="), *InnerAddr::parse("10.91.0.7"), {}, std::nullopt};
    in.mode = Mode::Finishing;
    // The quotes must arrive escaped: x "y" is written as x \"y\" inside the JSON string.
    in.problem = "x \"y\"";
  });
  EXPECT_EQ(get("/app/status").body, "{\"enrolled\":true,\"mode\":\"finishing\",\"problem\":\"x \\\"y\\\"\"}\n");
  // HEAD keeps the status and type of the GET and drops the body.
  Answer head = send("HEAD", "/app/status", withCookie(cookie));
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header[http::bhttp::field::content_type], "application/json");
}

}  // namespace
}  // namespace lumaq::front
