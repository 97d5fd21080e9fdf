// The route table of the local server.
#include "customerapp/app.h"
#include "http/router.h"

namespace lumaq::customerapp {

http::Handler App::handler() {
  auto to = [this](void (App::*m)(http::Request&, http::ResponseWriter&)) {
    return [this, m](http::Request& req, http::ResponseWriter& w) { (this->*m)(req, w); };
  };
  http::Router r;
  r.handle("GET", "/app/launch", to(&App::launch));
  r.handle("POST", "/app/forward", to(&App::forward));
  r.handle("GET", "/app/", guard(to(&App::home)));
  r.handle("GET", "/app/setup", guard(to(&App::setup)));
  r.handle("GET", "/app/status", guard(to(&App::status)));
  r.handle("POST", "/app/invite", guard(to(&App::invite)));
  r.handle("POST", "/app/forget", guard(to(&App::forget)));
  r.handle("POST", "/app/device-key", guard(to(&App::deviceKey)));
  r.handle("POST", "/app/device-link", guard(to(&App::deviceLink)));
  r.handle("GET", "/app/device-qr.png", guard(to(&App::deviceQR)));
  r.handle("", "/", guard(proxy()));
  return r.handler();
}

}  // namespace lumaq::customerapp
