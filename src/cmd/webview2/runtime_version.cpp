#include "cmd/webview2/runtime_version.h"

namespace lumaq::cmd::webview2 {

std::wstring RuntimeVersion::text() const {
  std::wstring out;
  for (unsigned p : parts) {
    if (!out.empty()) out += L'.';
    out += std::to_wstring(p);
  }
  return out;
}

std::optional<RuntimeVersion> parseRuntimeVersion(std::wstring_view text) {
  RuntimeVersion v;
  for (size_t i = 0; i < v.parts.size(); ++i) {
    size_t end = i + 1 < v.parts.size() ? text.find(L'.') : text.size();
    if (end == std::wstring_view::npos) return std::nullopt;
    std::wstring_view digits = text.substr(0, end);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9') return std::nullopt;
      n = n * 10 + static_cast<unsigned>(c - L'0');
    }
    v.parts[i] = n;
    text.remove_prefix(end == text.size() ? end : end + 1);
  }
  if (!text.empty() || v == RuntimeVersion{}) return std::nullopt;
  return v;
}

}  // namespace lumaq::cmd::webview2
