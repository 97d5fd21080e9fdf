#pragma once
// Running a program to its end under Windows (Wine), as the tests of the built program and of its installer do:
// its standard output and error in files, and the build's paths as Windows sees them.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "winshell/win_text.h"

namespace lumaq::cmd {

// A Unix path as Windows sees it under Wine; nullopt on Windows itself.
inline std::optional<std::wstring> wineDosPath(const char* unixPath) {
  using Fn = wchar_t*(__cdecl*)(const char*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_dos_file_name")));
  if (fn == nullptr) return std::nullopt;
  wchar_t* p = fn(unixPath);
  std::wstring out = p != nullptr ? p : L"";
  HeapFree(GetProcessHeap(), 0, p);
  return out;
}

// A path of the build (made on the Unix side) as the program under test sees it.
inline std::wstring buildPath(const char* unixPath) {
  return wineDosPath(unixPath).value_or(winshell::toWide(unixPath));
}

// Runs the command line until it ends or `limitMs` have passed (then it is killed), calling `poll` every
// `pollMs` meanwhile; its standard output goes to `outFile`, its standard error to `errFile` (which may be the
// same file). The exit status, or nullopt when it did not end in time or did not start (a test failure).
template <class Poll>
std::optional<DWORD> runToEnd(std::wstring cmd, const std::filesystem::path& outFile,
                              const std::filesystem::path& errFile, DWORD limitMs, DWORD pollMs, Poll poll) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(outFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  HANDLE err = errFile == outFile
                   ? out
                   : CreateFileW(errFile.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(out);
  if (err != out) CloseHandle(err);
  EXPECT_TRUE(started) << winshell::toUtf8(cmd) << ": " << GetLastError();
  if (!started) return std::nullopt;
  for (DWORD waited = 0; waited < limitMs; waited += pollMs) {
    if (WaitForSingleObject(pi.hProcess, pollMs) == WAIT_OBJECT_0) break;
    poll(pi.dwProcessId);
  }
  std::optional<DWORD> status;
  if (DWORD code = 0; WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(pi.hProcess, &code)) {
    status = code;
  } else {
    TerminateProcess(pi.hProcess, 99);
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

}  // namespace lumaq::cmd
