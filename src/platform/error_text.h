#pragma once
// The system's own text for an error code, in UTF-8. Windows writes its
// messages in the user's language; the C++ library would hand them over in
// the ANSI code page, which the rest of the app cannot read.
#include <string>
#include <system_error>

namespace lumaq::platform {

// Without the line break that system messages end with.
std::string errorText(std::error_code code);

}  // namespace lumaq::platform
