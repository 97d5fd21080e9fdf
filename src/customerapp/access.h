#pragma once
// Names of the local server's access control.
#include <cstddef>
#include <string_view>

namespace lumaq::customerapp {

// The request marker that the app's own state-changing calls carry (and
// that the app sends to the panel's forget endpoint); the value is compared
// case-sensitively.
inline constexpr std::string_view kMarkerHeader = "X-Requested-With";
inline constexpr std::string_view kMarkerValue = "lumaq-control";

// The launch key and the session cookie: randomHex of this many bytes.
inline constexpr size_t kSecretBytes = 32;

inline constexpr std::string_view kLaunchPath = "/app/launch?k=";

}  // namespace lumaq::customerapp
