// Stand-ins for enrolment and node choice (app_enrol.cpp, app_nodes.cpp
// replace this file): an invitation that parses is refused with a plain
// sentence, no tunnel ever starts, dialing fails as it does without a
// tunnel, and there is no health loop to run.
#include "customerapp/app.h"
#include "customerapp/enrol_path.h"
#include "invite/link.h"
#include "tunnel/keys.h"

namespace lumaq::customerapp {

Status App::AcceptInvite(std::string_view link) {
  if (auto l = invite::Parse(link); !l) return fail(l.error());
  return fail("enrolment is not available yet");
}

Status App::TakeLink(std::string_view link) {
  if (OnForward) OnForward();
  if (link.empty()) return {};
  auto s = AcceptInvite(link);
  if (!s) {
    {
      Lock lock(mu);
      problem = s.error().text();
    }
    spawn([this] { show("/"); });
  }
  return s;
}

Status App::enrolLocked(Lock&) { return fail("enrolment is not available yet"); }

std::string App::enrolPath() {
  Lock lock(mu);
  return enrolPathLocked(lock);
}

std::string App::enrolPathLocked(Lock&) {
  if (!st.Pending) return "/";
  // A key that has no public key leaves the parameter empty.
  std::string pub = tunnel::PublicKey(st.Pending->DeviceKey).value_or("");
  return enrolPathFor(gen, pub, deviceName);
}

void App::show(std::string path) {
  bool launched = false;
  {
    Lock lock(mu);
    launched = !cookie.empty();
  }
  if (launched && Navigate) Navigate(path);
}

Status App::tunnelLocked(Lock&, std::string_view, InnerAddr, const std::vector<invite::Node>&) {
  return fail("the tunnel is not available yet");
}

Result<Fd> App::dial(const Context&) { return fail("not connected"); }

void App::health() {}

}  // namespace lumaq::customerapp
