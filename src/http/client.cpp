/*
 * Sends a request through the transport and follows redirects in a loop, rewriting the same
 * OutRequest for each hop. When a jar is set, it supplies the Cookie header before a hop and takes
 * the answer's cookies after it, so a cookie set by a redirect can already go out with the next
 * request. One context, with the optional timeout applied once, covers all hops.
 */
#include "http/client.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/http_text.h"

namespace lumaq::http {
namespace {

constexpr int kMaxRedirects = 10;

// "Get", "Post": how the request is named in an error.
std::string methodName(std::string_view m) {
  std::string out = lowerAscii(m);
  // Restores the first letter's case: "GET" becomes "get", then "Get".
  if (!out.empty()) out[0] = m[0];
  return out;
}

bool isRedirect(unsigned code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

Client::Client(ClientOptions options) : options_(std::move(options)) {
  if (!options_.transport) options_.transport = std::make_shared<Transport>();
}

Result<Response> Client::get(std::string url, const Context& ctx) {
  OutRequest req;
  req.url = std::move(url);
  return send(std::move(req), ctx);
}

Result<Response> Client::send(OutRequest req, const Context& parent) {
  Context ctx = options_.timeout ? parent.withTimeout(*options_.timeout) : parent;
  for (int hop = 0;; ++hop) {
    auto url = boost::urls::parse_uri(req.url);
    // Captures the request by reference, so an error names the URL of the current hop, not the
    // first one.
    auto named = [&](Error e) { return wrap(fmt::format("{} \"{}\"", methodName(req.method), req.url), std::move(e)); };
    if (!url) return fail(named(Error(url.error().message())));
    if (options_.jar) {
      // With a jar, a Cookie header set by the caller or left from the previous hop is dropped,
      // even if the jar has nothing to send.
      req.header.erase(bhttp::field::cookie);
      if (std::string c = options_.jar->header(*url); !c.empty()) req.header.set(bhttp::field::cookie, c);
    }
    auto r = options_.transport->roundTrip(req, ctx);
    if (!r) return fail(named(r.error()));
    if (options_.jar) {
      std::vector<std::string> set;
      for (const auto& f : r->header()) {
        if (f.name() == bhttp::field::set_cookie) set.emplace_back(f.value());
      }
      options_.jar->setCookies(*url, set);
    }
    unsigned code = r->status();
    std::string_view location = r->get(bhttp::field::location);
    if (!options_.followRedirects || !isRedirect(code) || location.empty()) return r;
    // hop counts from 0, so the tenth request is the last: if its answer is another redirect to
    // follow, the call fails.
    if (hop + 1 >= kMaxRedirects) return fail(named(Error("stopped after 10 redirects")));
    auto ref = boost::urls::parse_uri_reference(location);
    if (!ref) return fail(named(Error("bad redirect location")));
    boost::urls::url next;
    // The location may be relative, so it is resolved against the URL just requested.
    if (auto rs = boost::urls::resolve(*url, *ref, next); !rs) return fail(named(Error("bad redirect location")));
    next.remove_fragment();
    r->close();
    // These codes turn the request into a GET without a body, so the headers describing the body
    // go too; HEAD stays HEAD. 307 and 308 keep method and body.
    if (code == 301 || code == 302 || code == 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.bodySource = nullptr;
      req.header.erase(bhttp::field::content_length);
      req.header.erase(bhttp::field::content_type);
    } else if (req.bodySource) {
      return r;  // a streamed body cannot be sent again
    }
    // The parsed url is a view into req.url, so the string may be replaced only now that resolving
    // is done.
    req.url = std::string(next.buffer());
  }
}

}  // namespace lumaq::http
