#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/read_text.h"
#include "support/temp_dir.h"
#include "winshell/single_instance.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {
namespace {

// A second process of this test binary asks for the name it is given here,
// and ends with its own status for either answer (a probe that never ran
// gives neither).
constexpr wchar_t kProbeVar[] = L"LUMAQ_SINGLE_INSTANCE_PROBE";
constexpr int kProbeTaken = 40, kProbeFirst = 41;
constexpr DWORD kProbeLimitMs = 60'000;

std::string uniqueName(std::string_view what) {
  return "lumaq-customer-test-" + std::string(what) + "-" + std::to_string(GetCurrentProcessId());
}

// When this binary is started as the probe it answers before any test runs.
const bool probed = [] {
  wchar_t name[256] = {};
  if (GetEnvironmentVariableW(kProbeVar, name, 256) == 0) return false;
  std::_Exit(SingleInstance(toUtf8(name)) ? kProbeFirst : kProbeTaken);
}();

// The probe's exit status.
DWORD probeInAnotherProcess(const std::string& name) {
  wchar_t self[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\"";
  SetEnvironmentVariableW(kProbeVar, toWide(name).c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kProbeVar, nullptr);
  if (!started) return GetLastError() | 0x80000000u;
  DWORD status = 0xffffffffu;
  if (WaitForSingleObject(pi.hProcess, kProbeLimitMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

}  // namespace

TEST(SingleInstance, FirstHolderThenNotAgain) {
  const std::string a = uniqueName("a"), b = uniqueName("b");
  EXPECT_TRUE(SingleInstance(a));
  EXPECT_FALSE(SingleInstance(a));
  EXPECT_FALSE(SingleInstance(a));
  EXPECT_TRUE(SingleInstance(b));
  // The lock is the session's mutex "Local\<name>", open while we live.
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, toWide("Local\\" + a).c_str());
  EXPECT_NE(h, nullptr);
  if (h != nullptr) CloseHandle(h);
}

TEST(SingleInstance, AnotherProcessFindsTheNameTaken) {
  const std::string name = uniqueName("c");
  ASSERT_TRUE(SingleInstance(name));
  EXPECT_EQ(probeInAnotherProcess(name), static_cast<DWORD>(kProbeTaken));
}

// A name the system refuses for a mutex (a second backslash): the program goes on, and the log says so.
TEST(SingleInstance, AMutexThatCannotBeMadeGoesOnAndIsLogged) {
  test::TempDir dir("lumaq-single-instance-");
  const std::filesystem::path log = dir / "log.txt";
  setLogFile(::_wopen(log.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE));
  const bool first = SingleInstance("lumaq-customer-test\\d");
  setLogFile(-1);
  EXPECT_TRUE(first);
  EXPECT_NE(test::readText(log).find("single instance: cannot hold the mutex Local\\lumaq-customer-test\\d: "),
            std::string::npos)
      << test::readText(log);
}

}  // namespace lumaq::winshell
