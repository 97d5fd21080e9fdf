/*
 * Converts text by calling Win32 twice: once without a buffer for the length, then into a string
 * of that size. winError reuses toUtf8 for system messages.
 */
#include "winshell/win_text.h"

#include <windows.h>

#include <fmt/format.h>

namespace lumaq::winshell {

std::wstring toWide(std::string_view utf8) {
  // The API treats a length of zero as an error.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string toUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
  return out;
}

Error winError(unsigned long code) {
  wchar_t* buf = nullptr;
  // Inserts stay as literal text, since no arguments are passed for them.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // On failure the view is empty, and the message falls back to the code number.
  std::wstring_view text(buf, buf != nullptr ? n : 0);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.remove_suffix(1);
  std::string message = text.empty() ? fmt::format("Windows error {}", code) : toUtf8(text);
  // Only now, because text points into this buffer until message has its copy.
  if (buf != nullptr) LocalFree(buf);
  return Error(std::move(message), std::error_code(static_cast<int>(code), std::system_category()));
}

}  // namespace lumaq::winshell
