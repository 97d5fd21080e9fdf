#pragma once
// The environment options that Microsoft's loader hands the runtime, for the
// road without the loader: the defaults, with the version we are compatible
// with set (the runtime refuses options without one).
#include <string>

#include "cmd/webview2/handler.h"

namespace lumaq::cmd::webview2 {

Ref<EnvironmentOptions> makeEnvironmentOptions(std::wstring targetCompatibleVersion);

}  // namespace lumaq::cmd::webview2
