#pragma once
// The scheme's registration on Windows, for the current user only:
// HKCU\Software\Classes\<scheme> with the default value "URL:<description>"
// and an empty "URL Protocol", and its shell\open\command starting the
// executable with the link. RegisterScheme (scheme.h) writes it.
#include <string>
#include <string_view>

namespace lumaq::winshell {

// The command value: the path in double quotes, a space, "%1" in double quotes.
std::wstring registryCommandLine(std::wstring_view exePath);

}  // namespace lumaq::winshell
