/*
 * Supplies the Windows wording of the usage texts, likewise from literals.
 */
#include "cmd/platform_usage.h"

namespace lumaq::cmd {

std::string_view debugHelp() { return "enable the WebView2 developer tools"; }

std::string_view dataDirRule() { return "%LOCALAPPDATA%\\lumaq-customer"; }

}  // namespace lumaq::cmd
