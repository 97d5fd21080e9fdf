#include "platform/error_text.h"

#include <windows.h>

#include <string_view>

namespace lumaq::platform {
namespace {

std::string utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

std::string systemText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring_view text(buf, buf != nullptr ? n : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = text.empty() ? "Windows error " + std::to_string(code) : utf8(text);
  if (buf != nullptr) LocalFree(buf);
  return out;
}

}  // namespace

std::string errorText(std::error_code code) {
  if (code.category() == std::system_category()) return systemText(static_cast<DWORD>(code.value()));
  return code.message();
}

}  // namespace lumaq::platform
