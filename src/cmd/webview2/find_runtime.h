#pragma once
// Finding a WebView2 Runtime without Microsoft's loader, the way Microsoft
// documents it: a fixed-version folder named by the environment or by policy
// first; otherwise the installed runtime of each channel, per machine before
// per user, as its updater records it.
#include <optional>
#include <string>

#include "cmd/webview2/runtime_version.h"

namespace lumaq::cmd::webview2 {

// What the runtime's own export is told it was given.
enum class RuntimeKind { kInstalled = 0, kFixedVersion = 1 };

struct Runtime {
  std::wstring clientLibrary;  // its EBWebView\x64\EmbeddedBrowserWebView.dll
  RuntimeVersion version;
  RuntimeKind kind = RuntimeKind::kInstalled;
};

// Nothing when there is none (the reasons are logged). A fixed-version
// folder that is named but unusable is not passed over for an installed
// runtime: whoever named it wants that one.
std::optional<Runtime> findRuntime();

// The runtime's client library inside a version folder (or a fixed-version folder).
std::wstring clientLibraryPath(std::wstring versionFolder);

}  // namespace lumaq::cmd::webview2
