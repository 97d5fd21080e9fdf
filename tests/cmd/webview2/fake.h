#pragma once
// The test side of the stand-in runtime: its record and its page.
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumaq::cmd::webview2 {

class Fake {
 public:
  // The stand-in as the host will load it, by that library's file name.
  explicit Fake(const wchar_t* library) : module_(LoadLibraryW(library)) {}
  bool loaded() const { return module_ != nullptr; }

  explicit Fake(HMODULE module) : module_(module) {}
  void reset(HRESULT environmentResult = S_OK) { fn<void(HRESULT)>("fakeReset")(environmentResult); }
  // The next starts of an environment fail: so many at once, then so many when they complete.
  void failStarts(int synchronously, int later) { fn<void(int, int)>("fakeFailStarts")(synchronously, later); }
  std::vector<std::wstring> events() const {
    std::vector<std::wstring> out;
    int n = fn<int()>("fakeEventCount")();
    for (int i = 0; i < n; ++i) out.emplace_back(fn<const wchar_t*(int)>("fakeEvent")(i));
    return out;
  }
  // Lines that begin with the prefix, in order, without it.
  std::vector<std::wstring> events(std::wstring_view prefix) const {
    std::vector<std::wstring> out;
    for (const auto& e : events()) {
      if (e.starts_with(prefix)) out.push_back(e.substr(prefix.size()));
    }
    return out;
  }
  bool pageSays(const std::wstring& json) const { return fn<BOOL(const wchar_t*)>("fakePageMessage")(json.c_str()); }
  // A key goes down in the page: 1 kept from the browser, 0 not, -1 nobody listens.
  int key(UINT virtualKey) const { return fn<int(UINT)>("fakeKey")(virtualKey); }
  // The page opens a dialog (0 alert, 1 confirm, 2 prompt); false when nobody listens.
  bool dialog(int kind, const wchar_t* message, const wchar_t* given = L"") const {
    return fn<BOOL(int, const wchar_t*, const wchar_t*)>("fakeDialog")(kind, message, given);
  }
  // -1 while the host has not answered, 0 declined, 1 accepted; the prompt's text.
  int dialogAnswer(std::wstring* text) const {
    const wchar_t* t = nullptr;
    int r = fn<int(const wchar_t**)>("fakeDialogAnswer")(&t);
    if (text != nullptr) *text = t != nullptr ? t : L"";
    return r;
  }

 private:
  template <class F>
  F* fn(const char* name) const {
    auto* f = reinterpret_cast<F*>(reinterpret_cast<void (*)()>(GetProcAddress(module_, name)));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  HMODULE module_;
};

// The index of the first line equal to `line`, or -1.
inline int indexOf(const std::vector<std::wstring>& lines, std::wstring_view line) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}
inline int lastIndexOf(const std::vector<std::wstring>& lines, std::wstring_view line) {
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == line) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace lumaq::cmd::webview2
