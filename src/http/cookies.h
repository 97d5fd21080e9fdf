#pragma once
// A cookie store for clients that talk to our own servers: it keeps what a
// server sets and sends it back to the same host under the cookie's path.
// There is no list of public suffixes; a Domain attribute widens a cookie to
// the subdomains of that domain. Expiry dates other than a Max-Age that
// removes the cookie are not looked at: every cookie lives with the store.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/url/url_view.hpp>

namespace lumaq::http {

class CookieJar {
 public:
  // Takes the Set-Cookie values of a response to the URL.
  void setCookies(const boost::urls::url_view& url, const std::vector<std::string>& setCookie);
  // The Cookie header value for a request to the URL; empty when none apply.
  std::string header(const boost::urls::url_view& url) const;

 private:
  struct Cookie {
    std::string name, value, domain, path;
    bool hostOnly = true;
  };
  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;  // guarded by mu_
};

}  // namespace lumaq::http
