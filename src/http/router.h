#pragma once
// Method-and-path routing. A route with a method takes only that method
// (GET also takes HEAD); a route without one takes every method. A pattern
// ending in "/" takes its whole subtree, any other pattern its path only.
// Of the routes that take a request, the one with the longest pattern wins,
// and of two equal patterns the one with a method. Paths are matched after
// cleaning: a request for an unclean path is redirected (301) to the clean
// one, escaped, with its query kept, and a request for "/x" whose only exact match is
// the subtree "/x/" is redirected there.
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace lumaq::http {

// The path with "." and ".." segments and repeated slashes removed, always
// beginning with "/"; a trailing slash is kept.
std::string cleanPath(std::string_view path);

// A Location for a clean path and its query: origin-relative, with every
// byte outside the plain URL characters percent-encoded (escapes already
// in the path kept), so that no browser can read it as another host.
std::string escapeLocation(std::string_view path, std::string_view query);

class Router {
 public:
  // method "" takes every method.
  void handle(std::string method, std::string pattern, Handler h);
  void serve(Request& req, ResponseWriter& w) const;
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    Handler h;
  };
  // The best route for the method and a clean path, or nullptr.
  const Route* match(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
};

}  // namespace lumaq::http
