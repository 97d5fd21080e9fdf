// The window's way in: the one-time launch key traded for the session
// cookie, a new key when the window lost its cookie, and the hand-over of a
// link from a later start of the app.
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "front/access.h"
#include "front/front.h"
#include "front/proxy_rewrite.h"
#include "http/query.h"
#include "front/secret.h"
#include "http/respond.h"

namespace lumaq::front {
namespace {

constexpr std::string_view kForwardTokenHeader = "X-Forward-Token";
constexpr size_t kHandOverLimit = 8192;
constexpr auto kRelaunchWindow = std::chrono::seconds(60);
constexpr size_t kRelaunchesPerWindow = 3;

// The first value of the query parameter, unescaped; empty when absent.
std::string firstParam(std::string_view query, std::string_view name) {
  // The pairs are a temporary of this loop, so the value can be moved out instead of copied.
  for (auto& [key, value] : http::queryPairs(query))
    if (key == name) return std::move(value);
  return {};
}

}  // namespace

void Front::launch(http::Request& req, http::ResponseWriter& w) {
  std::string key = firstParam(req.query(), "k");
  bool accepted = false;
  std::string value;
  {
    Lock lock(mu);
    // An existing cookie refuses even the right key, which is what makes the key work once. Test
    // and issue share one lock, so of two requests with the same key only one gets in.
    if (cookie.empty() && secretEqual(key, launchKey.reveal())) {
      cookie = SecretText(randomHex(kSecretBytes));
      accepted = true;
    }
    // Copied out so that the answer is written, and the App asked for its path, without holding
    // mu.
    value = cookie.reveal();
  }
  if (!accepted) {
    http::writeError(w, 403, "forbidden");
    return;
  }
  w.header().insert(http::bhttp::field::set_cookie,
                    fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", kWindowCookie, value));
  w.header().set(http::bhttp::field::location, core->enrolPath());
  w.writeHeader(303);
}

void Front::forward(http::Request& req, http::ResponseWriter& w) {
  // With no token configured every hand-over is refused, and the check comes before the body is
  // read.
  if (opts.ForwardToken.empty() || !secretEqual(req.get(kForwardTokenHeader), opts.ForwardToken.reveal())) {
    http::writeError(w, 403, "forbidden");
    return;
  }
  std::string link, activation;
  auto body = req.readUpTo(kHandOverLimit);
  auto v = body ? json::parseFirst(*body) : fail(body.error());
  if (!v || !json::readObject(*v, {json::field("link", link), json::field("activation", activation)})) {
    http::writeError(w, 400, "bad request");
    return;
  }
  if (auto s = core->TakeLink(link, activation); !s) {
    http::writeError(w, 422, s.error().text());
    return;
  }
  w.writeHeader(204);
}

void Front::Relaunch() {
  std::string url;
  size_t kept = 0;
  {
    Lock lock(mu);
    auto t = now();
    std::vector<SteadyClock::time_point> recent;
    for (auto at : relaunches) {
      // A sliding window: after grants at 0, 10 and 20 seconds, a call at 30 is refused, while one
      // at 60 drops the first and is granted. Refused calls are not recorded, so they do not
      // prolong the wait.
      if (t - at < kRelaunchWindow) recent.push_back(at);
    }
    kept = recent.size();
    if (kept < kRelaunchesPerWindow) {
      recent.push_back(t);
      // launch accepts a key only while the cookie is empty, so it must be cleared together with
      // the change of key. The old cookie stops matching at once.
      cookie.clear();
      launchKey = SecretText(randomHex(kSecretBytes));
      url = base + std::string(kLaunchPath) + std::string(launchKey.reveal());
    }
    relaunches = std::move(recent);
  }
  if (url.empty()) {
    logf("relaunch: refused, {} in the last minute", kept);
    return;
  }
  logLine("relaunch: the window was given a new key");
  // Navigate takes a path, so base is cut off again. It is called directly because show stays
  // silent while the cookie is empty.
  if (opts.Navigate) opts.Navigate(std::string_view(url).substr(base.size()));
}

}  // namespace lumaq::front
