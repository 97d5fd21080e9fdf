#pragma once
// Opening a web address in the user's default browser. Only http and https
// addresses ever leave the app this way: no file paths, mail links, script
// addresses or links of the app's own scheme.
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::winshell {

// The address to hand to the desktop: the link parsed and written back in
// canonical form (scheme in lower case), or "refusing to open <the link, quoted>".
Result<std::string> externalURL(std::string_view link);

// externalURL, then the desktop's default handler for it (GIO).
Status OpenExternal(std::string_view link);

}  // namespace lumaq::winshell
