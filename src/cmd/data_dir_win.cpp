#include <windows.h>

#include <string>

#include "cmd/data_dir.h"
#include "winshell/win_text.h"

namespace lumaq::cmd {
namespace {

constexpr std::wstring_view kAppDataVar = L"LOCALAPPDATA";
constexpr std::string_view kNotSet = "LOCALAPPDATA is not set";

bool isDir(const std::filesystem::path& p) {
  DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory and any missing parent; an existing directory is fine. NTFS
// keeps no permission bits: the folder inherits the user's own access list.
Status makeDirs(const std::filesystem::path& dir) {
  if (isDir(dir)) return {};
  std::filesystem::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto s = makeDirs(parent); !s) return s;
  }
  if (CreateDirectoryW(dir.c_str(), nullptr)) return {};
  DWORD err = GetLastError();
  // Made meanwhile by someone else counts as made; a file in the way does not.
  if (isDir(dir)) return {};
  return fail(wrap(winshell::toUtf8(dir.wstring()), winshell::winError(err)));
}

std::wstring environment(std::wstring_view name) {
  std::wstring n(name);
  DWORD size = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(n.c_str(), value.data(), size);
  value.resize(got < size ? got : 0);
  return value;
}

}  // namespace

Result<std::filesystem::path> dataDirPath() {
  std::wstring base = environment(kAppDataVar);
  if (base.empty()) return fail(std::string(kNotSet));
  return std::filesystem::path(base) / kDataDirName;
}

Result<std::filesystem::path> dataDir() {
  auto dir = dataDirPath();
  if (!dir) return dir;
  if (auto s = makeDirs(*dir); !s) return fail(s.error());
  return dir;
}

}  // namespace lumaq::cmd
