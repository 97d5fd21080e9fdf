#pragma once
// Windows speaks UTF-16; the rest of the app speaks UTF-8. Conversions at
// the Win32 edge, and the system's own text for a Windows error code.
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::winshell {

std::wstring toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's message for the code (line break at its end removed), with
// the code kept as a system_category error_code.
Error winError(unsigned long code);

}  // namespace lumaq::winshell
