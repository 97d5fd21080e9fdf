/*
 * Keeps cookies in memory and picks those that belong to a request. setCookies parses each
 * Set-Cookie line into a Cookie, starting from the request's host and directory and letting
 * attributes override them. header then matches domain and path against a URL. Both take the same
 * mutex, so one jar can serve several threads.
 */
#include "http/cookies.h"

#include <boost/beast/core/string.hpp>

#include "base/http_text.h"

namespace lumaq::http {
namespace {

// The directory of the request path, the default path of a cookie.
std::string defaultPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // "/a/b" gives "/a", while "/a" and an empty path give "/".
  if (path.empty() || path.front() != '/' || slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool pathMatches(std::string_view cookiePath, std::string_view path) {
  if (path.empty()) path = "/";
  if (!path.starts_with(cookiePath)) return false;
  // The prefix must end at a path boundary: "/app" matches "/app" and "/app/x" but not "/apple".
  return path.size() == cookiePath.size() || cookiePath.ends_with('/') || path[cookiePath.size()] == '/';
}

bool domainMatches(std::string_view domain, std::string_view host, bool hostOnly) {
  if (host == domain) return true;
  // The byte before the suffix must be a dot: for domain "b.test", host "a.b.test" matches and
  // "ab.test" does not. A host-only cookie needs the exact host.
  return !hostOnly && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

void CookieJar::setCookies(const boost::urls::url_view& url, const std::vector<std::string>& setCookie) {
  std::string host = lowerAscii(url.encoded_host());
  std::lock_guard lock(mu_);
  for (std::string_view line : setCookie) {
    size_t semi = line.find(';');
    std::string_view pair = trimBlanks(line.substr(0, semi));
    size_t eq = pair.find('=');
    // A line without "=" or with an empty name is skipped, so no stored cookie has an empty name.
    if (eq == std::string_view::npos || trimBlanks(pair.substr(0, eq)).empty()) continue;
    // Host-only until a Domain attribute says otherwise.
    Cookie c{std::string(trimBlanks(pair.substr(0, eq))), std::string(trimBlanks(pair.substr(eq + 1))), host,
             defaultPath(url.encoded_path()), true};
    bool remove = false;
    std::string_view attrs = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    while (!attrs.empty()) {
      size_t next = attrs.find(';');
      std::string_view attr = trimBlanks(attrs.substr(0, next));
      attrs = next == std::string_view::npos ? std::string_view() : attrs.substr(next + 1);
      size_t aeq = attr.find('=');
      std::string_view key = trimBlanks(attr.substr(0, aeq));
      std::string_view val = aeq == std::string_view::npos ? std::string_view() : trimBlanks(attr.substr(aeq + 1));
      if (equalsIgnoringCase(key, "path") && val.starts_with('/')) c.path = std::string(val);
      if (equalsIgnoringCase(key, "domain") && !val.empty()) {
        std::string d = lowerAscii(val.starts_with('.') ? val.substr(1) : val);
        if (!domainMatches(d, host, false)) {
          remove = true;  // a cookie for another site is not taken
          // With the name emptied, the erase below matches nothing, so a refused cookie cannot
          // remove a stored one.
          c.name.clear();
        }
        c.domain = d;
        c.hostOnly = false;
      }
      // A Max-Age of "0" or one starting with "-" deletes the stored cookie instead of replacing
      // it.
      if (equalsIgnoringCase(key, "max-age") && !val.empty() && (val.front() == '-' || val == "0")) remove = true;
    }
    // Name, domain and path together identify a cookie. The old one goes first, so a replacement
    // moves to the end of the list, and header() writes cookies in list order.
    std::erase_if(cookies_,
                  [&](const Cookie& o) { return o.name == c.name && o.domain == c.domain && o.path == c.path; });
    if (!remove) cookies_.push_back(std::move(c));
  }
}

std::string CookieJar::header(const boost::urls::url_view& url) const {
  std::string host = lowerAscii(url.encoded_host());
  std::string out;
  std::lock_guard lock(mu_);
  for (const Cookie& c : cookies_) {
    if (!domainMatches(c.domain, host, c.hostOnly) || !pathMatches(c.path, url.encoded_path())) continue;
    if (!out.empty()) out += "; ";
    out += c.name + "=" + c.value;
  }
  return out;
}

}  // namespace lumaq::http
