#pragma once
// Text and paths: the portable code's text is UTF-8; a path made from it, or turned back into it, keeps
// every character on both systems (Windows' own narrow encoding would not).
#include <filesystem>
#include <string>
#include <string_view>

namespace lumaq::platform {

inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

inline std::string utf8Of(const std::filesystem::path& path) {
  const std::u8string u = path.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace lumaq::platform
