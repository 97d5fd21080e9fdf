// Access control: the session cookie for every guarded route, and the
// request marker for the app's own state-changing calls.
#include "front/front.h"
#include "front/access.h"
#include "front/proxy_cookies.h"
#include "front/proxy_rewrite.h"
#include "http/respond.h"

namespace lumaq::front {
namespace {

// Shown to a window that lost its cookie: it asks the shell for a new
// launch, and gives up with advice after 8 seconds.
constexpr std::string_view kReconnectPage =
    "<!doctype html>\n"
    "<html><head><meta charset=\"utf-8\"><title>lumaq control</title></head>\n"
    "<body style=\"font:15px system-ui,sans-serif;margin:2rem\">\n"
    "<p id=\"m\">Reconnecting\u2026</p>\n"
    "<script>\n"
    "if (window.appRelaunch) appRelaunch().catch(() => {}); else document.getElementById('m').textContent = "
    "'forbidden';\n"
    "setTimeout(() => { document.getElementById('m').textContent = 'This window could not reconnect. Close lumaq "
    "control completely (right-click its icon in the taskbar, Close window) and open it again.'; }, 8000);\n"
    "</script>\n"
    "</body></html>\n";

std::optional<std::string> firstCookie(const http::Request& req, std::string_view name) {
  for (const Cookie& c : readCookies(req.header())) {
    if (c.name == name) return c.value;
  }
  return std::nullopt;
}

void reconnectPage(http::ResponseWriter& w) {
  w.header().set(http::bhttp::field::content_type, "text/html; charset=utf-8");
  w.header().set(http::bhttp::field::cache_control, "no-store");
  w.writeHeader(403);
  (void)w.write(kReconnectPage);
}

}  // namespace

http::Handler Front::guard(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    auto sent = firstCookie(req, kWindowCookie);
    SecretText issued;  // a copy per request, wiped with it
    {
      Lock lock(mu);
      issued = SecretText(cookie);
    }
    GuardOutcome a = guardDecision(sent, issued.reveal(), req.method(), req.path(), req.get(kMarkerHeader));
    if (a == GuardOutcome::Reconnect) return reconnectPage(w);
    if (a == GuardOutcome::Forbidden) return http::writeError(w, 403, "forbidden");
    req.trustConnection();
    if (a == GuardOutcome::MissingMarker) return http::writeError(w, 403, "missing X-Requested-With");
    h(req, w);
  };
}

}  // namespace lumaq::front
