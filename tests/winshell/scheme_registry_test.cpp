#include <windows.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "winshell/scheme.h"
#include "winshell/scheme_registry.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {
namespace {

// Every value of a key of the user's branch, by name, with REG_SZ checked.
std::map<std::wstring, std::wstring> valuesOf(const std::wstring& path) {
  std::map<std::wstring, std::wstring> out;
  HKEY key = nullptr;
  // A key that cannot be opened gives the same empty map as a key without values.
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return out;
  // The index rises until the call fails, which is how the end of the list is reported. The
  // buffers set the limits: names of up to 255 characters and 4096 bytes of data.
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // The call overwrites both lengths with the actual ones, so they are set afresh for each
    // value.
    DWORD nameLen = 256, type = 0;
    BYTE data[4096];
    DWORD size = sizeof data;
    if (RegEnumValueW(key, i, name, &nameLen, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ)) << toUtf8(name);
    // The size is in bytes and includes the stored NUL: "ab" takes 6 bytes, which is 3 wide
    // characters, and 2 remain after pop_back. An empty string still takes 2 bytes.
    std::wstring value(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
    EXPECT_TRUE(!value.empty() && value.back() == L'\0') << "stored with its terminating NUL";
    if (!value.empty() && value.back() == L'\0') value.pop_back();
    out[std::wstring(name, nameLen)] = value;
  }
  RegCloseKey(key);
  return out;
}

// A scheme of the test's own, removed again afterwards.
class Registered : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so no key is left behind.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, root().c_str()); }
  std::wstring root() const { return L"Software\\Classes\\" + toWide(scheme); }
  std::string scheme = "lumaq-control-test-" + std::to_string(GetCurrentProcessId());
};

}  // namespace

TEST(RegistryCommandLine, QuotedPathThenQuotedLink) {
  // The path is quoted even without a space in it, and %1 has quotes of its own so that the link
  // arrives as one argument.
  EXPECT_EQ(registryCommandLine(L"C:\\lumaq\\lumaq-customer.exe"), L"\"C:\\lumaq\\lumaq-customer.exe\" \"%1\"");
  EXPECT_EQ(registryCommandLine(L"C:\\Program Files\\lumaq control\\lumaq-customer.exe"),
            L"\"C:\\Program Files\\lumaq control\\lumaq-customer.exe\" \"%1\"");
}

TEST_F(Registered, TheThreeValuesReadBackTheSameEveryTime) {
  const std::string exe = "C:\\Program Files\\lumaq control\\lumaq-customer.exe";
  // The value with the empty name is the key's default value. "URL Protocol" has no text; its
  // presence is what marks the key as a link scheme.
  const std::map<std::wstring, std::wstring> schemeValues = {{L"", L"URL:lumaq control invitation"},
                                                             {L"URL Protocol", L""}};
  const std::map<std::wstring, std::wstring> commandValues = {
      {L"", L"\"C:\\Program Files\\lumaq control\\lumaq-customer.exe\" \"%1\""}};
  // The second round finds the keys already there and must leave the same values.
  for (int i = 0; i < 2; ++i) {
    auto s = RegisterScheme(scheme, "lumaq control invitation", exe);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(valuesOf(root()), schemeValues) << "registration " << i + 1;
    EXPECT_EQ(valuesOf(root() + L"\\shell\\open\\command"), commandValues) << "registration " << i + 1;
    // The intermediate keys hold nothing of their own.
    EXPECT_TRUE(valuesOf(root() + L"\\shell").empty());
    EXPECT_TRUE(valuesOf(root() + L"\\shell\\open").empty());
  }
  // A moved program mends its entry.
  ASSERT_TRUE(RegisterScheme(scheme, "lumaq control invitation", "D:\\moved\\lumaq-customer.exe"));
  EXPECT_EQ(valuesOf(root() + L"\\shell\\open\\command").at(L""), L"\"D:\\moved\\lumaq-customer.exe\" \"%1\"");
  EXPECT_EQ(valuesOf(root()), schemeValues);
}

TEST_F(Registered, NonAsciiTextIsStoredAsUnicode) {
  ASSERT_TRUE(RegisterScheme(scheme, "lumaq contr\xc3\xb4le", "C:\\Users\\J\xc3\xbcrgen\\lumaq-customer.exe"));
  // The two UTF-8 bytes c3 b4 must come back as the single character U+00F4, whatever the system's
  // code page.
  EXPECT_EQ(valuesOf(root()).at(L""), L"URL:lumaq contr\u00f4le");
  EXPECT_EQ(valuesOf(root() + L"\\shell\\open\\command").at(L""),
            L"\"C:\\Users\\J\u00fcrgen\\lumaq-customer.exe\" \"%1\"");
}

TEST_F(Registered, AKeyThatCannotBeMadeIsTheSystemsError) {
  // A volatile "shell" made beforehand: no lasting key can be made under it. Its parents are made lasting
  // first, since a key made on the way to a volatile one is volatile too: on a new prefix that could be
  // Software\Classes itself, and then no test of this prefix could register a scheme.
  HKEY made = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, root().c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                            nullptr, &made, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(made);
  HKEY shell = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (root() + L"\\shell").c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_SET_VALUE, nullptr, &shell, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(shell);
  auto s = RegisterScheme(scheme, "lumaq control invitation", "C:\\x.exe");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), std::error_code(ERROR_CHILD_MUST_BE_VOLATILE, std::system_category()))
      << s.error().text();
  // The values of the steps before it were written.
  EXPECT_EQ(valuesOf(root()).size(), 2u);
}

}  // namespace lumaq::winshell
