/*
 * Each conversion asks the system twice, first for the length, then to fill a string of exactly
 * that size.
 */
#include "winshell/win_text.h"

#include <windows.h>

#include "platform/error_text.h"

namespace lumaq::winshell {

std::wstring toWide(std::string_view utf8) {
  // The call fails on a zero length, so empty text returns first.
  if (utf8.empty()) return {};
  // With flags 0, malformed bytes become U+FFFD; given an explicit length, n counts no terminator.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  // For "é", one UTF-16 unit, n is 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error winError(unsigned long code) {
  std::error_code ec(static_cast<int>(code), std::system_category());
  return Error(platform::errorText(ec), ec);
}

}  // namespace lumaq::winshell
