// Everything that no app route takes. While this computer is not set up or
// is finishing, nothing goes to the panel and the app's own page stands in.
#include "base/log.h"
#include "customerapp/app.h"
#include "customerapp/page.h"
#include "http/respond.h"

namespace lumaq::customerapp {
namespace {

constexpr std::string_view kUnreachable =
    "The panel cannot be reached. Check this computer's internet connection; it will try again.";

// A page load gets the unreachable page, anything else the plain text.
void unreachable(http::Request& req, http::ResponseWriter& w, const Error& why) {
  logf("proxy: {}", why.text());
  if (req.method() == "GET" && req.get(http::bhttp::field::accept).find("text/html") != std::string_view::npos) {
    page(w, 502, "unreachable", "", false);
    return;
  }
  http::writeError(w, 502, kUnreachable);
}

}  // namespace

http::Handler App::proxy() {
  auto tr = std::make_shared<http::Transport>(http::TransportOptions{
      .dialer = [this](const Context& ctx) { return dial(ctx); },
      .idleTimeout = timing.proxyIdle,
      .responseHeaderTimeout = timing.proxyHeaders,
  });
  {
    Lock lock(mu);
    proxyTr = tr;
  }
  return [this](http::Request& req, http::ResponseWriter& w) {
    auto m = Mode();
    if (m == customerapp::Mode::None || m == customerapp::Mode::Finishing) {
      if (req.method() == "GET" && req.path().substr(1).find('.') == std::string_view::npos) {
        home(req, w);
        return;
      }
      http::writeError(w, 503, "not set up yet");
      return;
    }
    forwardToPanel(req, w);
  };
}

// Relaying the request to the panel through proxyTr (rewrite, in-flight
// registration, the answer check of "/e/invite", streaming and upgrades)
// comes with node choice; until then every such request meets the
// unreachable answer that a failed dial gives.
void App::forwardToPanel(http::Request& req, http::ResponseWriter& w) {
  auto conn = dial(req.context());
  if (!conn) {
    unreachable(req, w, conn.error());
    return;
  }
  unreachable(req, w, Error("forwarding to the panel is not built yet"));
}

}  // namespace lumaq::customerapp
