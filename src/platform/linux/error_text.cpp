#include "platform/error_text.h"

namespace lumaq::platform {

// The C library's messages are already UTF-8 in the locale the app runs in.
std::string errorText(std::error_code code) { return code.message(); }

}  // namespace lumaq::platform
