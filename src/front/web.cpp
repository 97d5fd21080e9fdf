// The route table of the local server.
#include "front/front.h"
#include "http/router.h"

namespace lumaq::front {

http::Handler Front::handler() {
  auto to = [this](void (Front::*m)(http::Request&, http::ResponseWriter&)) {
    return [this, m](http::Request& req, http::ResponseWriter& w) { (this->*m)(req, w); };
  };
  http::Router r;
  r.handle("GET", "/app/launch", to(&Front::launch));
  r.handle("POST", "/app/forward", to(&Front::forward));
  r.handle("GET", "/app/", guard(to(&Front::home)));
  r.handle("GET", "/app/setup", guard(to(&Front::setup)));
  r.handle("GET", "/app/status", guard(to(&Front::status)));
  r.handle("POST", "/app/invite", guard(to(&Front::invite)));
  r.handle("POST", "/app/forget", guard(to(&Front::forget)));
  r.handle("POST", "/app/device-key", guard(to(&Front::deviceKey)));
  r.handle("POST", "/app/device-link", guard(to(&Front::deviceLink)));
  r.handle("GET", "/app/device-qr.png", guard(to(&Front::deviceQR)));
  r.handle("", "/", guard(proxy()));
  return r.handler();
}

}  // namespace lumaq::front
