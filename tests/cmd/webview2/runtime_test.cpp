// The host where no WebView2Loader.dll is to be found: with an installed
// runtime recorded for the user, it creates the browser from that runtime
// (here a stand-in in a folder of its own); with none, it takes the road of a
// computer without the runtime.
#include <filesystem>
#include <thread>

#include "cmd/window.h"
#include "fake.h"
#include "support/temp_dir.h"
#include "winshell/win_text.h"
#include "support/read_text.h"

namespace lumaq::cmd::webview2 {
namespace {

constexpr wchar_t kClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char kDownloadPage[] = "https://developer.microsoft.com/microsoft-edge/webview2/";

std::filesystem::path programFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

class NoLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
    ASSERT_FALSE(std::filesystem::exists(programFolder() / L"WebView2Loader.dll"));
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kClientState); }
  test::TempDir data{"lumaq-webview2-"};
};

TEST_F(NoLoader, TheInstalledRuntimeIsReachedWithoutTheLoader) {
  // Recorded as the runtime's updater does: the folder of the current version.
  std::wstring version = (programFolder() / L"runtime" / L"120.0.2210.91").wstring();
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kClientState, L"EBWebView", REG_SZ, version.c_str(),
                            static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  std::unique_ptr<Window> w = Window::create({data.path(), false}).value_or(nullptr);
  ASSERT_TRUE(w);
  Fake runtime(L"EmbeddedBrowserWebView.dll");  // the library the host loaded
  ASSERT_TRUE(runtime.loaded());
  EXPECT_EQ(runtime.events(L"runtime environment "),
            (std::vector<std::wstring>{L"1 0 " + (data.path() / L"webview").wstring()}));
  EXPECT_EQ(runtime.events(L"controller "), (std::vector<std::wstring>{L"in a window"}));
  w.reset();
}

TEST_F(NoLoader, WithoutRuntimeTheDownloadPageOpensAndTheMessageSaysSo) {
  EXPECT_EQ(Window::create({data.path(), false}), std::unexpected(Window::NoWindow::kCannotBeMade));
  EXPECT_EQ(FindWindowW(nullptr, L"lumaq control"), nullptr);

  // The recording xdg-open writes the address it was given to this file.
  char opened[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableA("LUMAQ_OPENED", opened, MAX_PATH), 0u) << "run through ctest";
  wchar_t* dos = nullptr;
  using ToDos = wchar_t*(__cdecl*)(const char*);
  auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  ASSERT_NE(toDos, nullptr) << "this test runs under Wine";
  dos = toDos(opened);
  std::filesystem::path record(dos);
  HeapFree(GetProcessHeap(), 0, dos);
  std::error_code ec;
  std::filesystem::remove(record, ec);

  Error e = noWindow();
  EXPECT_EQ(e.text(),
            "This program needs the Microsoft Edge WebView2 Runtime, which is not installed. The download page has "
            "been opened in your browser; install it and start the app again.");
  // The opener runs beside us; give it a bounded while to write.
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i) Sleep(100);
  EXPECT_EQ(test::readText(record), kDownloadPage);
}

}  // namespace
}  // namespace lumaq::cmd::webview2
