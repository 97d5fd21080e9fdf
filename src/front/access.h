#pragma once
// The local server's access control: its names, and the guard's rule.
#include <cstddef>
#include <optional>
#include <string_view>

#include "customerapp/marker.h"

namespace lumaq::front {

using customerapp::kMarkerHeader;
using customerapp::kMarkerValue;

// The launch key and the session cookie: randomHex of this many bytes.
inline constexpr size_t kSecretBytes = 32;

inline constexpr std::string_view kLaunchPath = "/app/launch?k=";

// What the guard makes of a request on a guarded route.
enum class GuardOutcome {
  Reconnect,      // 403 with the page that asks the shell for a new launch
  Forbidden,      // 403 "forbidden"
  MissingMarker,  // 403 "missing X-Requested-With": the right cookie, a state-changing app call without the marker
  Admitted,       // the route's handler serves it
};

// `sent` is the request's first session cookie (nullopt when it has none),
// `issued` the value handed to the window (empty before the launch) and
// `marker` the request-marker header's value (empty when absent).
GuardOutcome guardDecision(std::optional<std::string_view> sent, std::string_view issued, std::string_view method,
                           std::string_view path, std::string_view marker);

}  // namespace lumaq::front
