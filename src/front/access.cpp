#include "front/access.h"

#include "front/secret.h"

namespace lumaq::front {

GuardOutcome guardDecision(std::optional<std::string_view> sent, std::string_view issued, std::string_view method,
                           std::string_view path, std::string_view marker) {
  const bool admitted = sent && !issued.empty() && secretEqual(*sent, issued);
  const bool underApp = path.starts_with("/app/");
  if (!admitted) {
    // Only a page load of the window itself can be sent to reconnect; a script's call is refused plainly.
    if (method == "GET" && !underApp && marker.empty()) return GuardOutcome::Reconnect;
    return GuardOutcome::Forbidden;
  }
  if (method != "GET" && method != "HEAD" && underApp && marker != kMarkerValue) return GuardOutcome::MissingMarker;
  return GuardOutcome::Admitted;
}

}  // namespace lumaq::front
