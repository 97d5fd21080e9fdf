#pragma once
// Reaching the WebView2 Runtime: through Microsoft's loader when it is beside
// the program or on the system, otherwise straight from the runtime that
// findRuntime chooses, so that a user needs nothing but the runtime.
#include <string>

#include "cmd/webview2/com.h"

namespace lumaq::cmd::webview2 {

// Starts making the browser environment for the data folder; the handler
// learns the outcome on this thread's message loop. A failure here means
// that neither the loader nor the runtime could be reached.
HRESULT createEnvironment(const std::wstring& userDataFolder, EnvironmentCompletedHandler* handler);

}  // namespace lumaq::cmd::webview2
