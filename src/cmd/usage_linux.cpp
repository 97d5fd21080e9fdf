/*
 * Supplies the Linux wording of the usage texts; the views point at literals and never dangle.
 */
#include "cmd/platform_usage.h"

namespace lumaq::cmd {

std::string_view debugHelp() { return "enable the WebKit web inspector (Inspect Element in the page's context menu)"; }

std::string_view dataDirRule() {
  return "$XDG_DATA_HOME/lumaq-customer, or ~/.local/share/lumaq-customer when XDG_DATA_HOME is not set";
}

}  // namespace lumaq::cmd
