#pragma once
// The app itself: from the data directory to the closed window.
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::cmd {

inline constexpr std::string_view kProgramName = "lumaq-customer";
inline constexpr std::string_view kVersion = "0.2.5";
inline constexpr std::string_view kBoxTitle = "lumaq control";

// Runs until the window has been closed, or hands the link over to the
// instance that already runs. An error has been cleaned up after and is for
// the caller to show.
Status run(const std::string& link, bool debug);

}  // namespace lumaq::cmd
