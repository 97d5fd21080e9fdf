#include "platform/files.h"

#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <algorithm>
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

// A protected access list with one entry, full control for the user, inherited by what is made inside.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnly() { ::LocalFree(sd); }
};

std::error_code makeOwnerOnly(OwnerOnly& out) {
  auto sid = userSid();
  if (!sid) return sid.error();
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr))
    return lastError();
  return {};
}

// A missing file compares equal to the portable code's no_such_file_or_directory.
std::error_code fileError(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
    return std::make_error_code(std::errc::no_such_file_or_directory);
  return {static_cast<int>(code), std::system_category()};
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

std::wstring suffix() {
  static constexpr wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
  uint8_t bytes[kSuffixBytes];
  (void)fillRandom(bytes);
  std::wstring s;
  for (uint8_t b : bytes) s += kDigits[b % 36];
  return s;
}

std::error_code writeAllSynced(HANDLE f, std::string_view data) {
  while (!data.empty()) {
    DWORD n = 0;
    const auto size = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    if (!::WriteFile(f, data.data(), size, &n, nullptr)) return fileError(::GetLastError());
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(f)) return fileError(::GetLastError());
  return {};
}

// Gives the open file (opened with WRITE_DAC) the owner-only access list.
std::error_code applyOwnerOnly(HANDLE f, const OwnerOnly& owner) {
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(owner.sd, &present, &dacl, &defaulted)) return lastError();
  const DWORD rc = ::SetSecurityInfo(f, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fileError(rc);
  return {};
}

// A file that existed keeps its own access list unless it is given ours again, so it is set on every write.
// (Wine maps access lists onto Unix modes and keeps the umask's for files, so there only a folder's own
// list, which a file inside inherits, shows.)
std::error_code writeOwnerOnlySynced(const std::filesystem::path& file, std::string_view data) {
  OwnerOnly owner;
  if (auto ec = makeOwnerOnly(owner)) return ec;
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.sd, FALSE};
  Handle f{
      ::CreateFileW(file.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fileError(::GetLastError());
  if (auto ec = applyOwnerOnly(f.h, owner)) return ec;
  return writeAllSynced(f.h, data);
}

}  // namespace

std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix) {
  OwnerOnly owner;
  if (auto ec = makeOwnerOnly(owner)) return std::unexpected(ec);
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.sd, FALSE};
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
  const DWORD rc = ::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                           &dacl, nullptr, &sd);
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

std::error_code restrictToOwner(const std::filesystem::path& file) {
  OwnerOnly owner;
  if (auto ec = makeOwnerOnly(owner)) return ec;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(owner.sd, &present, &dacl, &defaulted)) return lastError();
  std::wstring name = file.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                           DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                           nullptr, dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fileError(rc);
  return {};
}

std::expected<std::string, std::error_code> readFile(const std::filesystem::path& file) {
  Handle f{::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(fileError(::GetLastError()));
  std::string data;
  char chunk[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, chunk, sizeof chunk, &n, nullptr)) return std::unexpected(fileError(::GetLastError()));
    if (n == 0) return data;
    data.append(chunk, n);
  }
}

// A file everyone reads takes the access list its folder hands down.
std::error_code writeFileSynced(const std::filesystem::path& file, std::string_view data, FileAccess access) {
  if (access == FileAccess::OwnerOnly) return writeOwnerOnlySynced(file, data);
  Handle f{::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return fileError(::GetLastError());
  return writeAllSynced(f.h, data);
}

std::expected<int, std::error_code> openAppend(const std::filesystem::path& file) {
  // Append-only access: every write lands at the end as one piece, also when another process appends to the
  // same file at the same time; FILE_SHARE_DELETE lets a full log be moved aside while others hold it. A new
  // file gets the owner-only list as the Linux side gets mode 0600.
  OwnerOnly owner;
  if (auto ec = makeOwnerOnly(owner)) return std::unexpected(ec);
  SECURITY_ATTRIBUTES sa{sizeof sa, owner.sd, FALSE};
  Handle f{::CreateFileW(file.c_str(), FILE_APPEND_DATA | WRITE_DAC | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return std::unexpected(fileError(::GetLastError()));
  if (::GetLastError() != ERROR_ALREADY_EXISTS)
    if (auto ec = applyOwnerOnly(f.h, owner)) return std::unexpected(ec);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(f.h), _O_APPEND | _O_WRONLY);
  if (fd < 0) return std::unexpected(std::error_code(EMFILE, std::generic_category()));
  f.h = INVALID_HANDLE_VALUE;  // the descriptor owns it now
  return fd;
}

std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fileError(::GetLastError());
  return {};
}

// MOVEFILE_WRITE_THROUGH has already made the new name durable.
std::error_code flushFolder(const std::filesystem::path&) { return {}; }

}  // namespace lumaq::platform
