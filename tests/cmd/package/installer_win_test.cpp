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

std::optional<DWORD> dwordValue(const std::wstring& path, const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::string fileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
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

  // The installer's and the uninstaller's status for "not done".
  static constexpr DWORD kNotDone = 2;

  Ran install(const std::wstring& arguments = L"") {
    return runLogged(L"\"" + setup + L"\" /S" + arguments, scratch / L"setup.txt");
  }
  // In place (no copy of itself in the temporary folder), so that its status is the caller's to see.
  Ran uninstallInPlace() {
    return runLogged(L"\"" + (installDir / L"uninstall.exe").wstring() + L"\" /S _?=" + installDir.wstring(),
                     scratch / L"uninstall.txt");
  }
  bool installedIsTheProgram() {
    return runLogged(L"\"" + installedExe.wstring() + L"\" -selftest", scratch / L"selftest.txt").out ==
           "selftest OK\r\n";
  }

  // The stand-in for a running program, started from the installed exe's place once it is there.
  struct Standin {
    PROCESS_INFORMATION pi{};
    bool running() const { return WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT; }
    ~Standin() {
      if (pi.hProcess == nullptr) return;
      TerminateProcess(pi.hProcess, 0);
      WaitForSingleObject(pi.hProcess, 10'000);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  };
  void startStandin(Standin& s, const wchar_t* mode) {
    ASSERT_TRUE(
        std::filesystem::copy_file(standinExe, installedExe, std::filesystem::copy_options::overwrite_existing));
    std::wstring cmd = L"\"" + installedExe.wstring() + L"\" " + mode;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &s.pi));
    for (int i = 0; i < 200 && FindWindowW(L"lumaq-customer-window", nullptr) == nullptr; ++i) Sleep(50);
    ASSERT_NE(FindWindowW(L"lumaq-customer-window", nullptr), nullptr) << "the stand-in shows no window";
  }

  const std::wstring setup = buildPath(LUMAQ_SETUP);
  const std::wstring standinExe = buildPath(LUMAQ_STANDIN);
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
  // What Apps & features shows of it.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  auto value = [&](const wchar_t* name) {
    wchar_t text[1024] = {};
    DWORD size = sizeof text;
    return RegGetValueW(key, nullptr, name, RRF_RT_REG_SZ, nullptr, text, &size) == ERROR_SUCCESS ? std::wstring(text)
                                                                                                  : L"(none)";
  };
  EXPECT_EQ(value(L"DisplayName"), L"lumaq control");
  EXPECT_EQ(value(L"Publisher"), L"lumaq control developers");
  EXPECT_EQ(value(L"DisplayVersion"), winshell::toWide(LUMAQ_VERSION));
  EXPECT_EQ(value(L"DisplayIcon"), installedExe.wstring());
  RegCloseKey(key);
  // In KiB: the exe and the uninstaller, rounded as the installer counts.
  uintmax_t files =
      std::filesystem::file_size(installedExe) + std::filesystem::file_size(installDir / L"uninstall.exe");
  std::optional<DWORD> size = dwordValue(kUninstallKey, L"EstimatedSize");
  ASSERT_TRUE(size);
  EXPECT_GE(*size, files / 1024 - 1);
  EXPECT_LE(*size, files / 1024 + 2);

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

TEST_F(Installer, ARunningProgramIsAskedToCloseAndThenReplaced) {
  ASSERT_EQ(install().status, 0u);
  Standin running;
  startStandin(running, L"closes");
  Ran again = install();
  EXPECT_EQ(again.status, 0u) << again.out;
  EXPECT_FALSE(running.running());
  EXPECT_TRUE(installedIsTheProgram());
}

TEST_F(Installer, AProgramThatStaysOpenFailsBothSilentRunsAndKeepsEverything) {
  ASSERT_EQ(install().status, 0u);
  Standin running;
  startStandin(running, L"stays");
  const std::string before = fileBytes(installedExe);

  EXPECT_EQ(install().status, kNotDone);
  EXPECT_TRUE(running.running());
  EXPECT_EQ(fileBytes(installedExe), before);

  EXPECT_EQ(uninstallInPlace().status, kNotDone);
  EXPECT_TRUE(std::filesystem::exists(installedExe));
  EXPECT_TRUE(std::filesystem::exists(shortcut));
  EXPECT_TRUE(keyExists(kUninstallKey));  // still listed, so it can still be removed
  EXPECT_TRUE(keyExists(kSchemeKey));
}

TEST_F(Installer, AnExeHeldOpenIsNeitherReportedReplacedNorRemoved) {
  ASSERT_EQ(install().status, 0u);
  // Opened as another program may hold it: neither written nor deleted while open.
  HANDLE held = CreateFileW(installedExe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(install().status, kNotDone);
  EXPECT_EQ(uninstallInPlace().status, kNotDone);
  EXPECT_TRUE(keyExists(kUninstallKey));
  EXPECT_TRUE(std::filesystem::exists(shortcut));
  CloseHandle(held);
  EXPECT_EQ(uninstallInPlace().status, 0u);
  EXPECT_FALSE(std::filesystem::exists(installedExe));
  EXPECT_FALSE(keyExists(kUninstallKey));
}

TEST_F(Installer, ASilentInstallRefusesAFolderThatNeedsElevation) {
  for (REFKNOWNFOLDERID machine : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86, FOLDERID_Windows}) {
    const std::filesystem::path target = knownFolder(machine) / L"lumaq-customer";
    ASSERT_FALSE(std::filesystem::exists(target));
    // The folder is the last argument, unquoted, as the installer takes it.
    EXPECT_EQ(install(L" /D=" + target.wstring()).status, kNotDone) << toUtf8(target.wstring());
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(keyExists(kUninstallKey));
  }
}

}  // namespace
}  // namespace lumaq::cmd
