// The app's own JSON endpoints for the set-up page.
#include "customerapp/app.h"
#include "http/respond.h"

namespace lumaq::customerapp {

void App::status(http::Request&, http::ResponseWriter& w) {
  boost::json::object o;
  {
    Lock lock(mu);
    o["enrolled"] = !st.DeviceKey.empty();
    o["mode"] = modeName(mode);
    o["problem"] = problemLocked(lock);
  }
  http::writeJSON(w, 200, o);
}

void App::forget(http::Request&, http::ResponseWriter& w) {
  if (auto s = Forget(); !s) {
    http::writeError(w, 500, s.error().text());
    return;
  }
  http::writeJSON(w, 200, boost::json::object{{"next", "/app/setup"}});
}

}  // namespace lumaq::customerapp
