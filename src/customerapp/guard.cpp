// Access control: the session cookie for every guarded route, and the
// request marker for the app's own state-changing calls.
#include "customerapp/app.h"
#include "customerapp/access.h"
#include "customerapp/proxy_cookies.h"
#include "customerapp/proxy_rewrite.h"
#include "customerapp/secret.h"
#include "http/respond.h"

namespace lumaq::customerapp {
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

http::Handler App::guard(http::Handler h) {
  return [this, h = std::move(h)](http::Request& req, http::ResponseWriter& w) {
    auto got = firstCookie(req, kWindowCookie);
    SecretText want;  // a copy per request, wiped with it
    {
      Lock lock(mu);
      want = SecretText(cookie);
    }
    bool admitted = got && !want.empty() && secretEqual(*got, want.reveal());
    bool underApp = req.path().starts_with("/app/");
    if (!admitted) {
      if (req.method() == "GET" && !underApp && req.get(kMarkerHeader).empty()) {
        reconnectPage(w);
        return;
      }
      http::writeError(w, 403, "forbidden");
      return;
    }
    req.trustConnection();
    if (req.method() != "GET" && req.method() != "HEAD" && underApp && req.get(kMarkerHeader) != kMarkerValue) {
      http::writeError(w, 403, "missing X-Requested-With");
      return;
    }
    h(req, w);
  };
}

}  // namespace lumaq::customerapp
