#pragma once
// The request marker that the app's own state-changing calls carry: the
// local server asks it of the window, and the app sends it to the panel's
// forget endpoint. The value is compared case-sensitively.
#include <string_view>

namespace lumaq::customerapp {

inline constexpr std::string_view kMarkerHeader = "X-Requested-With";
inline constexpr std::string_view kMarkerValue = "lumaq-control";

}  // namespace lumaq::customerapp
