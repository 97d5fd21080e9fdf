// Routes whose endpoints come with enrolment and the links for further
// devices. Until they exist they refuse plainly, so the route table stays
// complete and nothing falls through to the panel proxy.
#include "customerapp/app.h"
#include "http/respond.h"

namespace lumaq::customerapp {
namespace {

void notYet(http::ResponseWriter& w) { http::writeError(w, 501, "not available yet"); }

}  // namespace

void App::invite(http::Request&, http::ResponseWriter& w) { notYet(w); }
void App::deviceKey(http::Request&, http::ResponseWriter& w) { notYet(w); }
void App::deviceLink(http::Request&, http::ResponseWriter& w) { notYet(w); }
void App::deviceQR(http::Request&, http::ResponseWriter& w) { notYet(w); }

}  // namespace lumaq::customerapp
