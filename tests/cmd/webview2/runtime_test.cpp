// The host where no WebView2Loader.dll is to be found: it finds a runtime as
// Microsoft documents it (a fixed-version folder named by the environment or
// by policy; else an installed one, per machine before per user, by the
// updater's records or in the standard place), passes it options as the
// loader does and tries once more when a start fails. The runtimes here are
// the tests' stand-in, copied into each layout; with none, the host takes the
// road of a computer without the runtime.
#include <filesystem>
#include <optional>

#include "cmd/window.h"
#include "fake.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

constexpr wchar_t kGuid[] = L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
const std::wstring kClients = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\") + kGuid;
const std::wstring kClientState = std::wstring(L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\") + kGuid;
constexpr wchar_t kPolicy[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
constexpr wchar_t kFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
constexpr char kDownloadPage[] = "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr wchar_t kVersion[] = L"120.0.2210.91";  // also the stand-in's own file version
constexpr wchar_t kOptions[] = L"target=120.0.2210.91 arguments= language= sso=0";
constexpr int kInstalled = 0, kFixed = 1;

std::filesystem::path programFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}
// The stand-in as the build lays it out; the tests copy it elsewhere.
const std::filesystem::path kBuilt =
    programFolder() / L"runtime" / kVersion / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";

struct Place {
  HKEY root;
  REGSAM view;
};
const Place kMachine{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY};
const Place kUser{HKEY_CURRENT_USER, 0};

void setValue(Place at, const std::wstring& key, const wchar_t* name, const std::wstring& value) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExW(at.root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | at.view, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(k);
}
void removeKey(Place at, const std::wstring& key) { RegDeleteKeyExW(at.root, key.c_str(), at.view, 0); }

std::filesystem::path localAppData() {
  wchar_t v[MAX_PATH] = {};
  GetEnvironmentVariableW(L"LOCALAPPDATA", v, MAX_PATH);
  return v;
}

class NoLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::filesystem::exists(programFolder() / L"WebView2Loader.dll"));
    ASSERT_TRUE(std::filesystem::exists(kBuilt));
    clean();
  }
  void TearDown() override { clean(); }
  void clean() {
    for (Place p : {kMachine, kUser}) {
      removeKey(p, kClients);
      removeKey(p, kClientState);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kPolicy);
    RegDeleteKeyW(HKEY_CURRENT_USER, kPolicy);
    SetEnvironmentVariableW(kFolderVariable, nullptr);
    std::error_code ec;
    std::filesystem::remove_all(standardUserFolder(), ec);
  }
  static std::filesystem::path standardUserFolder() {
    return localAppData() / L"Microsoft" / L"EdgeWebView" / L"Application" / kVersion;
  }

  // A runtime's version folder under the test's own folder, holding the stand-in.
  std::filesystem::path layOut(const std::filesystem::path& versionFolder) {
    std::filesystem::path library = versionFolder / L"EBWebView" / L"x64" / L"EmbeddedBrowserWebView.dll";
    std::filesystem::create_directories(library.parent_path());
    std::filesystem::copy_file(kBuilt, library, std::filesystem::copy_options::overwrite_existing);
    return library;
  }
  std::filesystem::path folder(const wchar_t* name) { return runtimes.path() / name; }

  // The host made its browser from exactly that library, in the way given.
  void expectRuntime(const std::filesystem::path& library, int kind) {
    Fake runtime(LoadLibraryW(library.c_str()));  // the module the host will load, if it picks this one
    ASSERT_TRUE(runtime.loaded()) << winshell::toUtf8(library.wstring());
    runtime.reset();
    auto w = Window::create({data.path(), false});
    ASSERT_TRUE(w) << winshell::toUtf8(library.wstring());
    EXPECT_EQ(runtime.events(L"runtime environment "),
              (std::vector<std::wstring>{L"1 " + std::to_wstring(kind) + L" " + (data.path() / L"webview").wstring()}));
    EXPECT_EQ(runtime.events(L"options "), (std::vector<std::wstring>{kOptions}));
    EXPECT_EQ(runtime.events(L"controller "), (std::vector<std::wstring>{L"in a window"}));
  }
  void expectNone() {
    EXPECT_EQ(Window::create({data.path(), false}), std::unexpected(Window::NoWindow::kCannotBeMade));
  }

  test::TempDir data{"lumaq-webview2-"};
  test::TempDir runtimes{"lumaq-runtimes-"};
};

TEST_F(NoLoader, PerUserWhereTheUpdaterRecordedTheCurrentVersion) {
  std::filesystem::path version = folder(L"user") / kVersion;
  auto library = layOut(version);
  setValue(kUser, kClients, L"pv", kVersion);
  setValue(kUser, kClientState, L"EBWebView", version.wstring());
  expectRuntime(library, kInstalled);
}

TEST_F(NoLoader, PerMachineUnderTheRecordedLocation) {
  auto library = layOut(folder(L"machine") / kVersion);
  setValue(kMachine, kClients, L"pv", kVersion);
  setValue(kMachine, kClients, L"location", folder(L"machine").wstring());
  expectRuntime(library, kInstalled);
}

TEST_F(NoLoader, PerUserInTheStandardPlace) {
  auto library = layOut(standardUserFolder());
  setValue(kUser, kClients, L"pv", kVersion);
  expectRuntime(library, kInstalled);
}

TEST_F(NoLoader, MachineBeforeUser) {
  auto machine = layOut(folder(L"machine") / kVersion);
  auto user = layOut(folder(L"user") / kVersion);
  setValue(kMachine, kClients, L"pv", kVersion);
  setValue(kMachine, kClients, L"location", folder(L"machine").wstring());
  setValue(kUser, kClients, L"pv", kVersion);
  setValue(kUser, kClients, L"location", folder(L"user").wstring());
  Fake passedOver(LoadLibraryW(user.c_str()));
  passedOver.reset();
  expectRuntime(machine, kInstalled);
  EXPECT_TRUE(passedOver.events(L"runtime environment ").empty());
}

TEST_F(NoLoader, NoVersionOrAnOldOneIsNoRuntime) {
  std::filesystem::path version = folder(L"user") / kVersion;
  layOut(version);
  // The updater's own marks of an absent runtime, and one older than any we can use.
  for (std::optional<const wchar_t*> pv : {std::optional<const wchar_t*>(), std::optional(L""),
                                           std::optional(L"0.0.0.0"), std::optional(L"85.0.564.40")}) {
    removeKey(kUser, kClients);
    if (pv) setValue(kUser, kClients, L"pv", *pv);
    setValue(kUser, kClientState, L"EBWebView", version.wstring());
    expectNone();
  }
  // A recorded folder of another version than the current one is a leftover.
  setValue(kUser, kClients, L"pv", L"121.0.2277.83");
  expectNone();
}

TEST_F(NoLoader, AFixedVersionFolderNamedByTheEnvironmentOrByPolicy) {
  auto library = layOut(folder(L"fixed"));
  ASSERT_TRUE(SetEnvironmentVariableW(kFolderVariable, folder(L"fixed").wstring().c_str()));
  expectRuntime(library, kFixed);
  SetEnvironmentVariableW(kFolderVariable, nullptr);

  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  for (const std::wstring& app : {std::filesystem::path(self).filename().wstring(), std::wstring(L"*")}) {
    RegDeleteKeyW(HKEY_CURRENT_USER, kPolicy);
    setValue(kUser, kPolicy, app.c_str(), folder(L"fixed").wstring());
    expectRuntime(library, kFixed);
  }
}

TEST_F(NoLoader, ANamedFixedVersionFolderIsNotPassedOver) {
  std::filesystem::create_directories(folder(L"empty"));
  ASSERT_TRUE(SetEnvironmentVariableW(kFolderVariable, folder(L"empty").wstring().c_str()));
  // An installed runtime is there all the same.
  layOut(folder(L"user") / kVersion);
  setValue(kUser, kClients, L"pv", kVersion);
  setValue(kUser, kClients, L"location", folder(L"user").wstring());
  expectNone();
}

TEST_F(NoLoader, AFailedStartIsTriedOnceMore) {
  auto library = layOut(folder(L"user") / kVersion);
  setValue(kUser, kClients, L"pv", kVersion);
  setValue(kUser, kClients, L"location", folder(L"user").wstring());
  Fake runtime(LoadLibraryW(library.c_str()));
  struct Case {
    int synchronously, later;
    bool made;
  } cases[] = {{1, 0, true}, {0, 1, true}, {2, 0, false}, {0, 2, false}, {1, 1, false}};
  for (const Case& c : cases) {
    runtime.reset();
    runtime.failStarts(c.synchronously, c.later);
    auto w = Window::create({data.path(), false});
    EXPECT_EQ(w.has_value(), c.made) << c.synchronously << " " << c.later;
    EXPECT_EQ(runtime.events(L"runtime environment ").size(), 2u) << c.synchronously << " " << c.later;
    EXPECT_EQ(runtime.events(L"options ").size(), 2u);
  }
}

TEST_F(NoLoader, WithoutRuntimeTheDownloadPageOpensAndTheMessageSaysSo) {
  expectNone();
  EXPECT_EQ(FindWindowW(nullptr, L"lumaq control"), nullptr);

  // The recording xdg-open writes the address it was given to this file.
  char opened[MAX_PATH] = {};
  ASSERT_GT(GetEnvironmentVariableA("LUMAQ_OPENED", opened, MAX_PATH), 0u) << "run through ctest";
  using ToDos = wchar_t*(__cdecl*)(const char*);
  auto toDos = reinterpret_cast<ToDos>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  ASSERT_NE(toDos, nullptr) << "this test runs under Wine";
  wchar_t* dos = toDos(opened);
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
