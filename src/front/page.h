#pragma once
// The app's own page: the set-up form, the finishing notice, or the
// "unreachable" notice, chosen by the page mode.
#include <string_view>

#include "http/message.h"

namespace lumaq::front {

// Writes the page with its four headers; mode "finishing", "unreachable",
// or anything else for the set-up form (with `again` for a computer that is
// already set up or being set up).
void page(http::ResponseWriter& w, unsigned status, std::string_view mode, std::string_view problem, bool again);

}  // namespace lumaq::front
