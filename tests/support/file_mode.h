#pragma once
// Who may open a file or folder: its permission bits on Linux, its access
// list on Windows; a test failure when it cannot be read.
#include <filesystem>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "platform/files.h"
#else
#include <sys/stat.h>
#endif

namespace lumaq::test {

#ifndef _WIN32
inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

// Linux: read and write for the owner alone (0600). Windows: an access list
// that grants no other user anything.
inline void expectOwnerOnlyFile(const std::filesystem::path& p) {
#ifdef _WIN32
  auto only = platform::ownerOnly(p);
  ASSERT_TRUE(only.has_value()) << p << ": " << only.error().message();
  EXPECT_TRUE(*only) << p;
#else
  EXPECT_EQ(modeOf(p), 0600u) << p;
#endif
}

// Opened up as a file made by other means may be: readable by everyone.
inline void makeEveryoneReadable(const std::filesystem::path& p) {
#ifdef _WIN32
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)(A;;FR;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = p.wstring();
  EXPECT_EQ(SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  dacl, nullptr),
            static_cast<DWORD>(ERROR_SUCCESS));
  LocalFree(sd);
  EXPECT_EQ(platform::ownerOnly(p).value_or(true), false) << p;
#else
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
#endif
}

}  // namespace lumaq::test
