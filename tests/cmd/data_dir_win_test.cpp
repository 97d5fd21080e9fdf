/*
 * Checks on Windows where the data directory lands, how its failures read, and how the log file
 * and the host helpers behave. The fixture points LOCALAPPDATA into a fresh folder and puts the
 * old value back afterwards; its tests set the variable first and rely on dataDir reading it at
 * each call. The Host test compares the helpers with what the Windows API itself answers.
 */
#include <windows.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/data_dir.h"
#include "base/log.h"
#include "cmd/host.h"
#include "support/temp_dir.h"
#include "winshell/win_text.h"

namespace lumaq::cmd {
namespace {

// A fresh folder in the temporary folder, and LOCALAPPDATA as it was before.
class LocalAppData : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", saved, MAX_PATH);
    // Zero means missing or empty; MAX_PATH or more is the size a longer value would need, and
    // saved then holds no usable copy.
    hadValue = n > 0 && n < MAX_PATH;
  }
  // A null pointer removes the variable. The tests share one process, so a value left behind would
  // reach the later ones.
  void TearDown() override { SetEnvironmentVariableW(L"LOCALAPPDATA", hadValue ? saved : nullptr); }
  void set(const std::wstring& value) { SetEnvironmentVariableW(L"LOCALAPPDATA", value.c_str()); }

  test::TempDir folder{"lumaq-cmd-"};
  const std::filesystem::path& root = folder.path();
  wchar_t saved[MAX_PATH] = {};
  bool hadValue = false;
};

}  // namespace

TEST_F(LocalAppData, TheFolderUnderItWithAnyMissingParent) {
  set((root / L"App Data" / L"Local").wstring());
  // Neither App Data nor Local exists yet, so both have to be made along with the last folder.
  auto dir = dataDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, root / L"App Data" / L"Local" / L"lumaq-customer");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // An existing one is fine.
  EXPECT_TRUE(dataDir());
}

TEST_F(LocalAppData, MissingOrEmptySaysSo) {
  SetEnvironmentVariableW(L"LOCALAPPDATA", nullptr);
  auto unset = dataDir();
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().text(), "LOCALAPPDATA is not set");
  set(L"");
  EXPECT_EQ(dataDir().error().text(), "LOCALAPPDATA is not set");
}

TEST_F(LocalAppData, AFileInTheWayIsTheSystemsError) {
  std::ofstream((root / L"file").c_str()) << "in the way";
  set((root / L"file").wstring());
  auto blocked = dataDir();
  ASSERT_FALSE(blocked);
  // The step that failed names its folder.
  const std::string where = winshell::toUtf8((root / L"file").wstring());
  // Only the start is compared, since the system's own text after it can vary with the language.
  EXPECT_TRUE(blocked.error().text().starts_with(where + ": ")) << blocked.error().text();
  EXPECT_EQ(blocked.error().code().category(), std::system_category());
}

TEST_F(LocalAppData, TheLogAppendsToItsFileInTheDataDirectory) {
  set(root.wstring());
  auto dir = dataDir();
  ASSERT_TRUE(dir);
  std::filesystem::path file = *dir / L"lumaq-customer.log";
  // This temporary stream closes at the end of the statement, before openLog opens the same file.
  std::ofstream(file.c_str(), std::ios::binary) << "earlier line\n";
  openLog(*dir);
  logLine("lumaq-customer 0.2.5 on http://127.0.0.1:1");
  logLine("second");
  // Lets go of the file before it is read and before the fixture removes its folder.
  setLogFile(-1);  // back to standard error, the file closed
  std::ifstream in(file.c_str(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(text.starts_with("earlier line\n")) << text;
  EXPECT_NE(text.find(" lumaq-customer 0.2.5 on http://127.0.0.1:1\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" second\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << "no CR LF translation";
}

TEST(Host, ExecutablePathAndHostName) {
  std::string exe = executablePath();
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  EXPECT_EQ(exe, winshell::toUtf8(self));
  EXPECT_TRUE(exe.ends_with(".exe")) << exe;

  wchar_t name[256] = {};
  // Goes in as the buffer's size and comes back as the length without the terminating null, which
  // the string_view below relies on.
  DWORD n = 256;
  ASSERT_TRUE(GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &n));
  EXPECT_EQ(hostName(), winshell::toUtf8(std::wstring_view(name, n)));
  EXPECT_FALSE(hostName().empty());
}

}  // namespace lumaq::cmd
