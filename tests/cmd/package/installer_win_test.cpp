// The per-user installer under Windows (Wine): a silent install into the
// user's local programs folder without elevation, the installed program,
// its link scheme and Start-menu entry, and a silent removal that leaves the
// user's data directory.
#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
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
constexpr int kRemovalPolls = 600;  // of 100 ms: the uninstaller finishes from a copy of itself
constexpr wchar_t kSchemeKey[] = L"Software\\Classes\\lumaq-control";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\lumaq-customer";

std::filesystem::path knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p))) out = p;
  CoTaskMemFree(p);
  return out;
}

bool keyExists(const wchar_t* path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

std::optional<std::wstring> stringValue(const std::wstring& path) {
  wchar_t value[2048] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

struct Ran {
  std::optional<DWORD> status;
  std::string out;
};

// Runs a command line to its end (within the limit), its output into a file.
Ran runLogged(const std::wstring& cmd, const std::filesystem::path& outFile) {
  Ran r{runToEnd(cmd, outFile, outFile, kRunLimitMs, kRunLimitMs, [](DWORD) {}), {}};
  r.out = test::readText(outFile);
  return r;
}

// The installer's manifest: what Windows reads before it starts it.
std::string manifestOf(const std::wstring& exe) {
  HMODULE m = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (m == nullptr) return {};
  std::string text;
  if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); r != nullptr) {
    if (HGLOBAL g = LoadResource(m, r); g != nullptr) {
      text.assign(static_cast<const char*>(LockResource(g)), SizeofResource(m, r));
    }
  }
  FreeLibrary(m);
  return text;
}

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(setup)) << toUtf8(setup) << " is made by the build (scripts/package-windows)";
    ASSERT_FALSE(local.empty());
    clean();
  }
  void TearDown() override { clean(); }
  void clean() {
    std::error_code ec;
    std::filesystem::remove_all(installDir, ec);
    std::filesystem::remove_all(dataDir, ec);
    std::filesystem::remove(shortcut, ec);
    RegDeleteTreeW(HKEY_CURRENT_USER, kSchemeKey);
    RegDeleteTreeW(HKEY_CURRENT_USER, kUninstallKey);
  }

  const std::wstring setup = buildPath(LUMAQ_SETUP);
  const std::filesystem::path local = knownFolder(FOLDERID_LocalAppData);
  const std::filesystem::path installDir = local / L"Programs" / L"lumaq-customer";
  const std::filesystem::path installedExe = installDir / L"lumaq-customer.exe";
  const std::filesystem::path dataDir = local / L"lumaq-customer";
  const std::filesystem::path shortcut = knownFolder(FOLDERID_Programs) / L"lumaq control.lnk";
  test::TempDir folder{"lumaq-installer-"};
  const std::filesystem::path& scratch = folder.path();
};

TEST_F(Installer, InstallsForTheUserAndRemovesAllButTheData) {
  // It asks for no elevation: Windows starts it with the user's own rights.
  std::string manifest = manifestOf(setup);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;

  Ran installed = runLogged(L"\"" + setup + L"\" /S", scratch / L"setup.txt");
  ASSERT_EQ(installed.status, 0u) << installed.out;
  ASSERT_TRUE(std::filesystem::exists(installedExe));
  EXPECT_TRUE(std::filesystem::exists(installDir / L"uninstall.exe"));
  EXPECT_TRUE(std::filesystem::exists(shortcut)) << toUtf8(shortcut.wstring());

  // The installed program works.
  Ran selftest = runLogged(L"\"" + installedExe.wstring() + L"\" -selftest", scratch / L"selftest.txt");
  EXPECT_EQ(selftest.status, 0u);
  EXPECT_EQ(selftest.out, "selftest OK\r\n");  // a text stream on Windows

  // Links open the installed program.
  EXPECT_EQ(stringValue(std::wstring(kSchemeKey) + L"\\shell\\open\\command"),
            L"\"" + installedExe.wstring() + L"\" \"%1\"");
  EXPECT_EQ(stringValue(kSchemeKey), L"URL:lumaq control invitation");
  EXPECT_TRUE(keyExists(kUninstallKey));

  // What the program made for the user stays after removal.
  std::filesystem::create_directories(dataDir / L"webview");
  { std::ofstream(dataDir / L"lumaq-customer.log", std::ios::binary) << "kept\n"; }

  Ran removed = runLogged(L"\"" + (installDir / L"uninstall.exe").wstring() + L"\" /S", scratch / L"uninstall.txt");
  EXPECT_EQ(removed.status, 0u) << removed.out;
  for (int i = 0; i < kRemovalPolls && std::filesystem::exists(installDir); ++i) Sleep(100);
  EXPECT_FALSE(std::filesystem::exists(installDir));
  EXPECT_FALSE(std::filesystem::exists(shortcut));
  EXPECT_FALSE(keyExists(kSchemeKey));
  EXPECT_FALSE(keyExists(kUninstallKey));
  EXPECT_EQ(test::readText(dataDir / L"lumaq-customer.log"), "kept\n");
  EXPECT_TRUE(std::filesystem::is_directory(dataDir / L"webview"));
}

}  // namespace
}  // namespace lumaq::cmd
