#pragma once
#include <system_error>

namespace lumaq::platform {
// A Winsock error as the portable code compares it: the generic code where there is one.
std::error_code wsaError(int code);
}  // namespace lumaq::platform
