// The reverse proxy to the panel: everything the window asks for that is
// not the app's own goes through the tunnel to "http://node".
#include <atomic>
#include <chrono>
#include <optional>
#include <boost/beast/http.hpp>
#include <sstream>

#include "base/deferred.h"
#include "base/log.h"
#include "customerapp/invite_status.h"
#include "front/front.h"
#include "front/page.h"
#include "front/proxy_cookies.h"
#include "front/proxy_relay.h"
#include "front/proxy_rewrite.h"
#include "http/hangup.h"
#include "http/respond.h"

namespace lumaq::front {
namespace {

namespace bhttp = boost::beast::http;

// Cookies that one header cannot carry are the window's fault, not the panel's.
constexpr std::string_view kCookiesRefused = "request header fields too large";
// The proxy's transport: how long the panel may take to begin an answer, and how long an idle connection is kept.
constexpr auto kPanelHeaders = std::chrono::seconds(120);
constexpr auto kIdleKept = std::chrono::seconds(30);
constexpr std::string_view kBrokenBody = "the request's body broke off or is malformed";
constexpr std::string_view kUnreachable =
    "The panel cannot be reached. Check this computer's internet connection; it will try again.";

// From the window's header as it came, and its length as the panel gets it.
bool hasBody(const bhttp::request_header<>& asSent, const bhttp::request_header<>& toPanel) {
  if (asSent.find(bhttp::field::transfer_encoding) != asSent.end()) return true;
  auto cl = toPanel.find(bhttp::field::content_length);
  return cl != toPanel.end() && cl->value() != "0";
}

// The page loads that the window shows: anything else is an asset or a call.
bool isPageLoad(http::Request& req) {
  return req.method() == "GET" && req.path().substr(1).find('.') == std::string_view::npos;
}

}  // namespace

http::Handler Front::proxy() {
  proxyTr = std::make_shared<http::Transport>(http::TransportOptions{
      .dialer = [this](const Context& c) { return core->dial(c); },
      .keepAlive = true,
      .idleTimeout = kIdleKept,
      .responseHeaderTimeout = kPanelHeaders,
  });
  return [this](http::Request& req, http::ResponseWriter& w) { forwardToPanel(req, w); };
}

void Front::forwardToPanel(http::Request& req, http::ResponseWriter& w) {
  // The request's one look at the App: the mode it is relayed in.
  const customerapp::Mode m = core->Mode();
  if (m == customerapp::Mode::None || m == customerapp::Mode::Finishing) {
    if (isPageLoad(req)) return home(req, w);
    return http::writeError(w, 503, "not set up yet");
  }
  Context ctx = req.context().withCancel();
  // Tells a fail-over's cancellation, a failure worth the log, from the window's own.
  auto failedOver = std::make_shared<std::atomic<bool>>(false);
  int64_t id = 0;
  {
    Lock l(mu);
    id = nextReq++;
    inflight[id] = [ctx, failedOver] {
      failedOver->store(true);
      ctx.cancel();
    };
  }
  // On every way out, an exception from below included.
  Deferred done([&] {
    {
      Lock l(mu);
      inflight.erase(id);
    }
    ctx.cancel();
  });
  relayToPanel(req, w, m, ctx, *failedOver);
}

void Front::relayToPanel(http::Request& req, http::ResponseWriter& w, customerapp::Mode m, const Context& ctx,
                         const std::atomic<bool>& failedOver) {
  bhttp::request_header<> h = req.header();
  if (auto s = rewriteForPanel(h, opts.Version); !s) {
    if (s.error().is(kConflictingLength)) return http::writeError(w, 400, kConflictingLength);
    if (!s.error().is(kCookiesTooLarge)) return proxyError(req, w, s.error());
    logf("proxy: {}", s.error().text());
    return http::writeError(w, 431, kCookiesRefused);
  }
  // A window that hangs up ends the exchange with the panel at once.
  http::HangupWatch watch(ctx);
  http::OutRequest out;
  out.method = std::string(h.method_string());
  out.to = http::Target{.hostname = std::string(kPanelHost), .path = std::string(h.target())};
  for (const auto& f : h) {
    if (f.name() != bhttp::field::host) out.header.insert(f.name_string(), f.value());
  }
  // Why the window's own body could not be read: its fault, not the panel's.
  std::optional<Error> brokenBody;
  auto mover = rawRequestBody(req, watch, brokenBody);
  if (!mover) return proxyError(req, w, mover.error());
  if (!hasBody(req.header(), h)) {
    watch.start(req.socket());
  } else if (*mover) {
    out.bodyMover = std::move(**mover);
  } else {
    out.bodySource = [&req, &watch, &brokenBody](std::span<char> b) {
      auto n = req.readSome(b);
      if (!n) brokenBody = n.error();
      if (n && *n == 0) watch.start(req.socket());
      return n;
    };
  }

  auto resp = proxyTr->roundTrip(out, ctx);
  // The half-sent request dies with its connection to the panel, which the transport closes.
  if (!resp && brokenBody) return http::writeError(w, 400, kBrokenBody);
  if (!resp) {
    // Given up by the window, or dialled through a tunnel that was switched meanwhile: nothing failed.
    const bool onPurpose = (ctx.canceled() && !failedOver.load()) || resp.error().is(customerapp::kTunnelReplaced);
    return proxyError(req, w, resp.error(), !onPurpose);
  }
  if (resp->status() == 101) {
    watch.stop();  // the relay reads the window's side itself
    return relayUpgrade(req, w, *resp, upgradeType(h), ctx);
  }
  auto watched = checkWatchedAnswer(req, *resp, m);
  if (!watched) return proxyError(req, w, watched.error());
  if (auto s = relayHeader(*resp, w); !s) return;
  if (*watched) {
    // The length of what is sent: the panel's would promise bytes past the cut that never come.
    if (!w.headerSent()) w.header().set(bhttp::field::content_length, std::to_string((*watched)->size()));
    resp->close();  // anything past the limit stays unread
    (void)w.write(**watched);
    return;
  }
  // Cut off mid-way (a fail-over, the panel gone): the window must see an incomplete answer.
  if (auto s = relayBody(*resp, w, ctx); !s) w.abort();
}

Result<std::optional<std::string>> Front::checkWatchedAnswer(http::Request& req, http::Response& resp,
                                                             customerapp::Mode m) {
  if (!customerapp::watchedPoll(m, req.method(), req.path(), resp.status())) return std::nullopt;
  // Read as received, content encoding and all; the window gets these same bytes.
  auto body = resp.readUpTo(customerapp::kWatchedAnswerLimit);
  if (!body) return fail(body.error());
  core->WatchedAnswer(*body);
  return std::optional<std::string>(std::move(*body));
}

void Front::relayUpgrade(http::Request& req, http::ResponseWriter& w, http::Response& resp, std::string_view asked,
                         const Context& ctx) {
  if (auto s = checkUpgradeAnswer(asked, resp.header()); !s) return proxyError(req, w, s.error());
  bhttp::response_header<> answer = resp.header();
  removeWindowCookie(answer);
  std::ostringstream head;
  head << answer;
  http::Response::Upgraded panel = resp.takeConnection();
  http::Request::Hijacked window = req.hijack();
  if (!window.conn->writeAll(head.str(), ctx)) return;
  relayBothWays(*window.conn, std::move(window.buffered), panel.conn, std::move(panel.buffered), ctx);
}

void Front::proxyError(http::Request& req, http::ResponseWriter& w, const Error& e, bool logged) {
  if (logged) logf("proxy: {}", e.text());
  if (req.method() == "GET" && req.get(bhttp::field::accept).find("text/html") != std::string_view::npos) {
    return page(w, 502, "unreachable", "", false);
  }
  http::writeError(w, 502, kUnreachable);
}

}  // namespace lumaq::front
