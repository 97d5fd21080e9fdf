// The app's own JSON endpoints for the set-up page.
#include "front/front.h"
#include "http/respond.h"

namespace lumaq::front {

// Answers from one Standing, so the three fields belong to the same moment; the finishing page
// polls this.
void Front::status(http::Request&, http::ResponseWriter& w) {
  customerapp::Standing s = core->Where();
  http::writeJSON(
      w, 200,
      boost::json::object{{"enrolled", s.enrolled}, {"mode", customerapp::modeName(s.mode)}, {"problem", s.problem}});
}

void Front::forget(http::Request&, http::ResponseWriter& w) {
  // The next path is sent only once Forget has succeeded; a failure answers 500 with its text.
  if (auto s = core->Forget(); !s) {
    http::writeError(w, 500, s.error().text());
    return;
  }
  http::writeJSON(w, 200, boost::json::object{{"next", "/app/setup"}});
}

}  // namespace lumaq::front
