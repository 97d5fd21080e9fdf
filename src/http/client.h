#pragma once
// An HTTP client: a transport, an optional overall time limit that covers
// connecting, sending, waiting and reading the body, redirects followed,
// and an optional cookie store.
#include <memory>
#include <optional>

#include "http/cookies.h"
#include "http/transport.h"

namespace lumaq::http {

struct ClientOptions {
  std::shared_ptr<Transport> transport;  // a transport of its own when empty
  std::optional<SteadyClock::duration> timeout;
  std::shared_ptr<CookieJar> jar;
  bool followRedirects = true;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});

  // Errors read `Method "url": cause`, like the transport's with the request named.
  Result<Response> send(OutRequest req, const Context& ctx = Context());
  Result<Response> get(std::string url, const Context& ctx = Context());

 private:
  ClientOptions options_;
};

}  // namespace lumaq::http
