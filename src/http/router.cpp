/*
 * Picks a handler by method and path, after sending unclean paths elsewhere. serve() first
 * compares the path with its cleaned form and redirects if they differ, so match() sees clean
 * paths only. It then looks for a better fit with a slash added, and only after that runs the
 * route found or answers 404. Redirects pass through escapeLocation(), which keeps them on this
 * host.
 */
#include "http/router.h"

#include <memory>

#include "http/respond.h"

namespace lumaq::http {
namespace {

bool methodTakes(std::string_view routeMethod, std::string_view method) {
  if (routeMethod.empty() || routeMethod == method) return true;
  // HEAD runs the GET handler; the response writer drops the body.
  return routeMethod == "GET" && method == "HEAD";
}

bool isSubtree(std::string_view pattern) { return !pattern.empty() && pattern.back() == '/'; }

bool pathTakes(std::string_view pattern, std::string_view path) {
  // "/a/" takes "/a/" and "/a/b" but not "/a", which serve() redirects.
  if (isSubtree(pattern)) return path.starts_with(pattern);
  return path == pattern;
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a path or query keeps as they are in a Location; every other
// byte goes out percent-encoded. A backslash above all: browsers read it as
// a slash, so "/\host" would be the other site "//host".
bool keptInLocation(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
}

void redirect(ResponseWriter& w, std::string_view path, std::string_view query) {
  w.header().set(bhttp::field::location, escapeLocation(path, query));
  w.writeHeader(301);
}

}  // namespace

std::string escapeLocation(std::string_view path, std::string_view query) {
  std::string out;
  auto put = [&out](std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // "%2F" stays as it is, while a "%" without two hex digits after it becomes "%25", so
      // existing escapes are not escaped twice.
      bool escaped = c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]);
      if (keptInLocation(c) || escaped) {
        out += c;
      } else {
        out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
      }
    }
  };
  put(path);
  if (!query.empty()) {
    out += '?';
    put(query);
  }
  return out;
}

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // At the root there is nothing to remove, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view seg : parts) {
    out += '/';
    out += seg;
  }
  // "/a//b/../c/" leaves the parts a and c and gives "/a/c/"; "/a/.." leaves none and gives "/".
  if (out.empty() || path.ends_with('/')) out += '/';
  return out;
}

void Router::handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(h)});
}

const Router::Route* Router::match(std::string_view method, std::string_view path) const {
  const Route* best = nullptr;
  for (const Route& r : routes_) {
    if (!methodTakes(r.method, method) || !pathTakes(r.pattern, path)) continue;
    // Only a strictly better route replaces the best one, so of two equal routes the first
    // registered wins.
    if (best == nullptr || r.pattern.size() > best->pattern.size() ||
        (r.pattern.size() == best->pattern.size() && best->method.empty() && !r.method.empty())) {
      best = &r;
    }
  }
  return best;
}

void Router::serve(Request& req, ResponseWriter& w) const {
  std::string_view path = req.path();
  std::string_view query = req.query();
  if (std::string clean = cleanPath(path); clean != path) {
    redirect(w, clean, query);
    return;
  }
  const Route* r = match(req.method(), path);
  bool exact = r != nullptr && r->pattern == path;
  if (!exact && !path.ends_with('/')) {
    std::string dir = std::string(path) + "/";
    // The pattern must equal dir: a "/" route also takes "/x/", and without this test every such
    // path would be redirected. This comes before r is used, so "/x/" wins over "/" for a request
    // to "/x".
    if (const Route* d = match(req.method(), dir); d != nullptr && d->pattern == dir) {
      redirect(w, dir, query);
      return;
    }
  }
  if (r == nullptr) {
    writeError(w, 404, "404 page not found");
    return;
  }
  r->h(req, w);
}

Handler Router::handler() const {
  // The handler holds its own copy of the routes: it may outlive this router, and routes added
  // later do not reach it.
  return [self = std::make_shared<const Router>(*this)](Request& req, ResponseWriter& w) { self->serve(req, w); };
}

}  // namespace lumaq::http
