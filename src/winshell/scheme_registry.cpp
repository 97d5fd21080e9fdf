#include <windows.h>

#include <string>

#include "winshell/scheme.h"
#include "winshell/scheme_registry.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {
namespace {

// A key of the user's registry branch, closed when it goes out of scope.
class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Created with its missing parents, or opened, for writing values only.
Status createKey(const std::wstring& path, Key& key) {
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, key.out(), nullptr);
  if (r != ERROR_SUCCESS) return fail(winError(static_cast<unsigned long>(r)));
  return {};
}

// REG_SZ, its terminating NUL counted in the size.
Status setString(const Key& key, const wchar_t* name, const std::wstring& value) {
  auto size = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
  LSTATUS r = RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), size);
  if (r != ERROR_SUCCESS) return fail(winError(static_cast<unsigned long>(r)));
  return {};
}

}  // namespace

std::wstring registryCommandLine(std::wstring_view exePath) { return L"\"" + std::wstring(exePath) + L"\" \"%1\""; }

Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath) {
  const std::wstring path = L"Software\\Classes\\" + toWide(scheme);
  // Declared in this order so the command key is closed before the scheme key.
  Key schemeKey, commandKey;
  if (auto s = createKey(path, schemeKey); !s) return s;
  if (auto s = setString(schemeKey, L"", L"URL:" + toWide(description)); !s) return s;
  if (auto s = setString(schemeKey, L"URL Protocol", L""); !s) return s;
  if (auto s = createKey(path + L"\\shell\\open\\command", commandKey); !s) return s;
  return setString(commandKey, L"", registryCommandLine(toWide(exePath)));
}

}  // namespace lumaq::winshell
