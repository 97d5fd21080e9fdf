// The real program under Windows (Wine), started as a user would, in a
// desktop of its own so that its message boxes can be seen and dismissed.
#include <windows.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cmd/win_child.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "winshell/win_text.h"

namespace lumaq::cmd {
namespace {

using winshell::toUtf8;

constexpr DWORD kRunLimitMs = 120'000;
constexpr DWORD kPollMs = 100;
constexpr std::wstring_view kBoxTitle = L"lumaq control";

std::wstring programPath() { return buildPath(LUMAQ_CUSTOMER_BINARY); }

// Where the recording xdg-open of the test (tests/winshell/wine-bin) wrote
// the address it was given, once it has: its Unix path is in LUMAQ_OPENED.
std::wstring recordedOpen() {
  wchar_t unixPath[1024] = {};
  if (GetEnvironmentVariableW(L"LUMAQ_OPENED", unixPath, 1024) == 0) return L"";
  auto out = wineDosPath(toUtf8(unixPath).c_str());
  if (!out) return L"";
  for (int i = 0; i < 100 && GetFileAttributesW(out->c_str()) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(kPollMs);
  return *out;
}

// The standard streams are in the C runtime's text mode: a line ends in CR LF.
std::string lines(std::string text) {
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

// A fresh folder for one start: its temporary folder, output files, data.
class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root / L"tmp");
    std::filesystem::create_directories(root / L"appdata");
  }

  struct Ended {
    std::optional<DWORD> status;
    std::string out, err;
    std::wstring boxText;  // of the one message box that was dismissed
  };

  // Starts the program with the changes to our environment (an empty value
  // included; nullopt removes the variable); dismisses its message boxes.
  Ended run(const std::wstring& args, const std::map<std::wstring, std::optional<std::wstring>>& env) {
    std::map<std::wstring, std::optional<std::wstring>> all = {{L"TMP", (root / L"tmp").wstring()},
                                                               {L"TEMP", (root / L"tmp").wstring()}};
    for (const auto& [k, v] : env) all[k] = v;
    std::map<std::wstring, std::optional<std::wstring>> before;
    for (const auto& [k, v] : all) {
      wchar_t buf[4096];
      DWORD n = GetEnvironmentVariableW(k.c_str(), buf, 4096);
      before[k] = n > 0 ? std::optional<std::wstring>(buf) : std::nullopt;
      SetEnvironmentVariableW(k.c_str(), v ? v->c_str() : nullptr);
    }
    Ended e = launch(args);
    for (const auto& [k, v] : before) SetEnvironmentVariableW(k.c_str(), v ? v->c_str() : nullptr);
    return e;
  }

  test::TempDir folder{"lumaq-bin-"};
  const std::filesystem::path& root = folder.path();

 private:
  Ended launch(const std::wstring& args) {
    const std::filesystem::path outFile = root / L"out.txt", errFile = root / L"err.txt";
    Ended e;
    e.status = runToEnd(L"\"" + programPath() + L"\" " + args, outFile, errFile, kRunLimitMs, kPollMs,
                        [&e](DWORD pid) { dismissBox(pid, e); });
    e.out = lines(test::readText(outFile));
    e.err = lines(test::readText(errFile));
    return e;
  }

  // The program's own box, read and closed with its OK button.
  static void dismissBox(DWORD pid, Ended& e) {
    for (HWND box = FindWindowW(L"#32770", kBoxTitle.data()); box != nullptr;
         box = FindWindowExW(nullptr, box, L"#32770", kBoxTitle.data())) {
      DWORD owner = 0;
      GetWindowThreadProcessId(box, &owner);
      if (owner != pid || !IsWindowVisible(box)) continue;
      wchar_t text[1024] = {};
      GetDlgItemTextW(box, 0xFFFF, text, 1024);
      e.boxText = text;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  }
};

}  // namespace

TEST_F(Start, SelftestPrintsItsVerdictAndLeavesNothing) {
  // A link and -debug are ignored; no window is needed.
  Ended e = run(L"-selftest -debug lumaq-control://invite/x", {{L"LOCALAPPDATA", (root / L"appdata").wstring()}});
  EXPECT_EQ(e.out, "selftest OK\n") << e.err;
  EXPECT_EQ(e.status, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(root / L"tmp"));
  EXPECT_TRUE(std::filesystem::is_empty(root / L"appdata"));
}

TEST_F(Start, ABadOptionEndsWithStatus2) {
  Ended e = run(L"-verbose", {});
  EXPECT_EQ(e.status, 2u);
  EXPECT_NE(e.err.find("flag provided but not defined: -verbose\n"), std::string::npos) << e.err;
  EXPECT_NE(e.err.find("-selftest"), std::string::npos) << e.err;
}

TEST_F(Start, WithoutLocalAppDataItSaysSoAndMakesNothing) {
  for (const auto& value : {std::optional<std::wstring>(L""), std::optional<std::wstring>()}) {
    Ended e = run(L"", {{L"LOCALAPPDATA", value}});
    EXPECT_EQ(e.status, 1u);
    EXPECT_EQ(e.boxText, L"LOCALAPPDATA is not set");
    // The log is still on standard error.
    EXPECT_TRUE(e.err.ends_with(" LOCALAPPDATA is not set\n")) << e.err;
  }
}

TEST_F(Start, WithoutTheWebView2RuntimeItSaysSoInTheBoxAndTheLog) {
  const std::wstring want =
      L"This program needs the Microsoft Edge WebView2 Runtime, which is not installed. The download page has been "
      L"opened in your browser; install it and start the app again.";
  Ended e = run(L"", {{L"LOCALAPPDATA", (root / L"appdata").wstring()}});
  EXPECT_EQ(e.status, 1u) << e.err;
  EXPECT_EQ(e.boxText, want);
  std::filesystem::path dir = root / L"appdata" / L"lumaq-customer";
  EXPECT_NE(test::readText(dir / L"lumaq-customer.log").find(toUtf8(want) + "\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / L"running.json"));
  // The download page went to the browser (when the test's recording opener is there).
  if (std::wstring opened = recordedOpen(); !opened.empty()) {
    EXPECT_EQ(test::readText(opened), "https://developer.microsoft.com/microsoft-edge/webview2/");
  }

  // The first instance registered its scheme on the way.
  wchar_t command[1024] = {};
  DWORD size = sizeof command;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Classes\\lumaq-control\\shell\\open\\command", nullptr,
                         RRF_RT_REG_SZ, nullptr, command, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(command), L"\"" + programPath() + L"\" \"%1\"");
}

TEST(Program, CarriesNoApplicationManifest) {
  // Without one Windows treats the program as unaware of display scaling.
  HMODULE exe = LoadLibraryExW(programPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(exe, nullptr) << GetLastError();
  int manifests = 0;
  EnumResourceNamesW(
      exe, RT_MANIFEST, [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR n) -> BOOL { return ++*reinterpret_cast<int*>(n), TRUE; },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 0);
  EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(1), RT_ICON), nullptr) << "its resources were readable";
  FreeLibrary(exe);
}

}  // namespace lumaq::cmd
