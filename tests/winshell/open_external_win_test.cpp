// The refusal table is shared (open_external_test.cpp); this is the road to
// the shell. Under Wine an https address goes to the host's xdg-open: the
// test's PATH puts a recording one first (wine-bin/xdg-open), which writes
// the address it was given to the file named by LUMAQ_OPENED (a Unix path).
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "winshell/open_external.h"
#include "winshell/quote.h"
#include "winshell/win_text.h"
#include "support/read_text.h"

namespace lumaq::winshell {
namespace {

constexpr int kPolls = 300;
constexpr DWORD kPollMs = 100;

// The Windows path of a Unix one, from Wine's own export; empty elsewhere.
std::wstring windowsPathOf(const std::string& path) {
  using Fn = wchar_t*(__cdecl*)(const char*);
  HMODULE k32 = GetModuleHandleW(L"kernel32.dll");
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(k32, "wine_get_dos_file_name")));
  if (fn == nullptr) return L"";
  wchar_t* p = fn(path.c_str());
  if (p == nullptr) return L"";
  std::wstring out(p);
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

}  // namespace

TEST(OpenExternal, RefusesBeforeTheShellSeesIt) {
  for (const char* link : {"file:///C:/Windows/win.ini", "C:\\Windows\\notepad.exe", "lumaq-control://invite/x"}) {
    auto s = OpenExternal(link);
    ASSERT_FALSE(s) << link;
    EXPECT_EQ(s.error().text(), "refusing to open " + quotedText(link));
    EXPECT_FALSE(s.error().code());
  }
}

TEST(OpenExternal, AnHttpsAddressReachesTheBrowser) {
  // Set before Wine starts: the opener sees the Unix environment of then.
  wchar_t unixRecord[1024] = {};
  if (GetEnvironmentVariableW(L"LUMAQ_OPENED", unixRecord, 1024) == 0) {
    GTEST_SKIP() << "needs the recording xdg-open first on PATH and LUMAQ_OPENED";
  }
  std::wstring record = windowsPathOf(toUtf8(unixRecord));
  if (record.empty()) GTEST_SKIP() << "not under Wine";
  DeleteFileW(record.c_str());

  auto s = OpenExternal("HTTPS://example.com/a?b=c#d");
  ASSERT_TRUE(s) << s.error().text();
  // The browser is started on its own; wait for its record, bounded.
  for (int i = 0; i < kPolls && GetFileAttributesW(record.c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(kPollMs);
  EXPECT_EQ(test::readText(record), "https://example.com/a?b=c#d");
  DeleteFileW(record.c_str());
}

}  // namespace lumaq::winshell
