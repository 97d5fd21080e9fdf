#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace lumaq::platform {

namespace {

constexpr int kNameAttempts = 16;
constexpr size_t kSuffixBytes = 6;
constexpr std::wstring_view kLocalSystem = L"S-1-5-18";

std::error_code lastError() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

struct LocalFreer {
  void operator()(void* p) const { ::LocalFree(p); }
};

// The current user's SID as text ("S-1-5-...").
std::expected<std::wstring, std::error_code> userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::unexpected(lastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  auto buffer = std::make_unique<unsigned char[]>(size);
  const BOOL ok = ::GetTokenInformation(token, TokenUser, buffer.get(), size, &size);
  ::CloseHandle(token);
  if (!ok) return std::unexpected(lastError());
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.get())->User.Sid, &text))
    return std::unexpected(lastError());
  std::unique_ptr<wchar_t, LocalFreer> owned(text);
  return std::wstring(text);
}

std::wstring suffix() {
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  uint8_t bytes[kSuffixBytes];
  (void)fillRandom(bytes);
  std::wstring s;
  for (uint8_t b : bytes) s += kDigits[b % 36];
  return s;
}

}  // namespace

// A protected access list with one entry, full control for the user, inherited by what is made inside.
std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix) {
  auto sid = userSid();
  if (!sid) return std::unexpected(sid.error());
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return std::unexpected(lastError());
  std::unique_ptr<void, LocalFreer> owned(sd);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  for (int i = 0; i < kNameAttempts; ++i) {
    std::filesystem::path dir = parent / (std::filesystem::path(prefix).wstring() + suffix());
    if (::CreateDirectoryW(dir.c_str(), &sa)) return dir;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return std::unexpected(lastError());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}

// Every entry of the access list grants the current user or the system itself (LocalSystem opens every
// file anyway; Wine adds it to every folder).
std::expected<bool, std::error_code> ownerOnly(const std::filesystem::path& path) {
  auto sid = userSid();
  if (!sid) return std::unexpected(sid.error());
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return std::unexpected(std::error_code(static_cast<int>(rc), std::system_category()));
  std::unique_ptr<void, LocalFreer> owned(sd);
  if (dacl == nullptr) return false;  // no list: everyone may
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return std::unexpected(lastError());
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID who = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(who, &text)) return std::unexpected(lastError());
    std::unique_ptr<wchar_t, LocalFreer> ownedText(text);
    if (*sid != text && std::wstring_view(text) != kLocalSystem) return false;
  }
  return true;
}

}  // namespace lumaq::platform
