#pragma once
// A WebView2 Runtime's version, as its records write it: four numbers
// joined by dots ("120.0.2210.91").
#include <array>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace lumaq::cmd::webview2 {

struct RuntimeVersion {
  std::array<unsigned, 4> parts{};
  auto operator<=>(const RuntimeVersion&) const = default;
  std::wstring text() const;
};

// Nothing for text that is not four dot-separated numbers, and for
// "0.0.0.0", which the updater leaves behind when it removed the runtime.
std::optional<RuntimeVersion> parseRuntimeVersion(std::wstring_view text);

// The first runtime that the interfaces we use were published with: an older
// one is taken as absent.
inline constexpr RuntimeVersion kMinimumRuntime{{86, 0, 616, 0}};

}  // namespace lumaq::cmd::webview2
