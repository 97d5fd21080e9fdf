/*
 * Decides which client library the host will load, and reports its version and kind. A folder
 * named by the environment or by policy is settled by fixedVersion alone; with none named,
 * installed walks the channels and scopes and takes the first usable record. Both ways end in the
 * same tests: the library must exist as a file and its version must reach kMinimumRuntime. Nothing
 * is cached, so each search reads the environment, registry and disk afresh, and failed lookups
 * come back as empty strings or nullopt.
 */
#include "cmd/webview2/find_runtime.h"

#include <windows.h>

#include <array>
#include <filesystem>
#include <vector>

#include "base/log.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

using winshell::toUtf8;

constexpr wchar_t kFolderVariable[] = L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
// A key under either root; its value names are program file names or the star below.
constexpr wchar_t kFolderPolicy[] = L"Software\\Policies\\Microsoft\\Edge\\WebView2\\BrowserExecutableFolder";
constexpr wchar_t kAnyApp[] = L"*";
constexpr wchar_t kClients[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\";
constexpr wchar_t kClientState[] = L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\";
// Relative to a version folder. The x64 part ties the search to a 64-bit program.
constexpr wchar_t kClientLibrary[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";

// The runtime, then the preview channels of the browser, in the default search order.
struct Channel {
  // Braces included: it is appended as it stands to key paths that end in a backslash.
  const wchar_t* guid;
  const wchar_t* folder;  // under Microsoft\ in the standard install places
};
// The order decides: installed returns the first usable entry, so a preview channel counts only
// when the runtime itself is not usable in either scope.
constexpr std::array<Channel, 4> kChannels{{
    {L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"EdgeWebView"},
    {L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}", L"Edge Beta"},
    {L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", L"Edge Dev"},
    {L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}", L"Edge SxS"},
}};

// A machine-wide install writes its records in the 32-bit view of HKLM.
struct Scope {
  HKEY root;
  // Added to the access rights when a key is opened; 0 keeps the program's default view.
  REGSAM view;
  const wchar_t* installBase;  // the environment variable of its standard install place
  const char* name;
};
// Not constexpr, since the predefined HKEY values are integers cast to pointers.
const std::array<Scope, 2> kScopes{{
    {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, L"ProgramFiles(x86)", "per machine"},
    {HKEY_CURRENT_USER, 0, L"LOCALAPPDATA", "per user"},
}};

// Gives an empty string for an unset and for an empty variable alike. For the value C:\rt the
// first call returns 6 and the second 5, the length without the null.
std::wstring environment(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);  // with its terminating null
  if (size <= 1) return {};
  std::wstring value(size, L'\0');
  DWORD n = GetEnvironmentVariableW(name, value.data(), size);
  // The variable may have changed between the two calls; one that no longer fits is treated as
  // unset.
  if (n == 0 || n >= size) return {};
  value.resize(n);
  return value;
}

// An absent key, a value that is not text and one too long for the buffer all come back empty.
std::wstring registryText(HKEY root, const std::wstring& key, const wchar_t* name, REGSAM view = 0) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &k) != ERROR_SUCCESS) return {};
  std::array<wchar_t, 2048> value{};
  // Holds back one zeroed character, so the buffer ends in a null whatever is read: 4094 of its
  // 4096 bytes are offered.
  DWORD size = sizeof value - sizeof(wchar_t);
  LSTATUS st = RegGetValueW(k, nullptr, name, RRF_RT_REG_SZ, nullptr, value.data(), &size);
  RegCloseKey(k);
  return st == ERROR_SUCCESS ? std::wstring(value.data()) : std::wstring();
}

bool isFile(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::filesystem::path programPath() {
  std::wstring path(MAX_PATH, L'\0');
  // A longer path is cut at the buffer's size: grow until it fits.
  for (;;) {
    // A cut path returns the full buffer size: 300 characters give 260 at first, then 300 in a
    // buffer of 520. A failure returns 0 and ends the loop with an empty path.
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) return std::filesystem::path(path.substr(0, n));
    path.resize(path.size() * 2);
  }
}

// A fixed-version runtime carries its version in its client library.
std::optional<RuntimeVersion> fileVersion(const std::wstring& library) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(library.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(library.c_str(), 0, size, info.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The backslash asks for the fixed, language-independent block. The pointer leads into info, so
  // it is valid only while info lives.
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) || len < sizeof *fixed) {
    return std::nullopt;
  }
  // Each 32-bit half packs two parts: 0x00780000 and 0x08D00033 give 120.0.2256.51.
  RuntimeVersion v{{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                    LOWORD(fixed->dwFileVersionLS)}};
  if (v == RuntimeVersion{}) return std::nullopt;
  return v;
}

// The folder named by the environment, else by policy for this program
// (by its file name, then for every program), machine before user. A
// relative folder is the program's own folder's.
std::wstring namedFixedFolder() {
  std::wstring folder = environment(kFolderVariable);
  if (folder.empty()) {
    const std::wstring app = programPath().filename().wstring();
    // The machine's entry for every program therefore wins over the user's entry for this one.
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      for (const std::wstring& name : {app, std::wstring(kAnyApp)}) {
        if (folder.empty()) folder = registryText(root, kFolderPolicy, name.c_str());
      }
    }
  }
  if (folder.empty()) return {};
  std::filesystem::path p(folder);
  // For a program in C:\app, the folder rt becomes C:\app\rt.
  return p.is_absolute() ? folder : (programPath().parent_path() / p).wstring();
}

std::optional<Runtime> fixedVersion(const std::wstring& folder) {
  std::wstring library = clientLibraryPath(folder);
  if (!isFile(library)) {
    logf("webview2: the fixed-version runtime folder {} holds no runtime", toUtf8(folder));
    return std::nullopt;
  }
  auto version = fileVersion(library);
  if (!version) {
    logf("webview2: the fixed-version runtime in {} carries no version", toUtf8(folder));
    return std::nullopt;
  }
  // A version equal to the minimum passes.
  if (*version < kMinimumRuntime) {
    logf("webview2: the fixed-version runtime in {} is too old ({})", toUtf8(folder), toUtf8(version->text()));
    return std::nullopt;
  }
  return Runtime{library, *version, RuntimeKind::kFixedVersion};
}

// Where an install of the channel keeps the version's folder: as its
// updater recorded it, or the standard place.
std::optional<std::wstring> installedLibrary(const Scope& scope, const Channel& channel, const std::wstring& version) {
  std::vector<std::wstring> folders;
  // This value names the version's folder itself, while location below names its parent and needs
  // the version appended.
  std::wstring current = registryText(scope.root, std::wstring(kClientState) + channel.guid, L"EBWebView", scope.view);
  if (!current.empty()) folders.push_back(current);
  std::wstring location = registryText(scope.root, std::wstring(kClients) + channel.guid, L"location", scope.view);
  if (!location.empty()) folders.push_back((std::filesystem::path(location) / version).wstring());
  if (std::wstring base = environment(scope.installBase); !base.empty()) {
    folders.push_back(
        (std::filesystem::path(base) / L"Microsoft" / channel.folder / L"Application" / version).wstring());
  }
  // Taken by copy because trailing separators are trimmed off; with one left on, filename() would
  // be empty and never equal the version.
  for (std::wstring folder : folders) {
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    // A recorded folder of another version is a leftover of an update.
    if (std::filesystem::path(folder).filename().wstring() != version) continue;
    std::wstring library = clientLibraryPath(folder);
    // A record alone is not enough: without the file, the next candidate is tried.
    if (isFile(library)) return library;
  }
  return std::nullopt;
}

std::optional<Runtime> installed() {
  for (const Channel& channel : kChannels) {
    for (const Scope& scope : kScopes) {
      std::wstring pv = registryText(scope.root, std::wstring(kClients) + channel.guid, L"pv", scope.view);
      auto version = parseRuntimeVersion(pv);
      if (!version) continue;  // not installed there
      if (*version < kMinimumRuntime) {
        logf("webview2: the runtime installed {} is too old ({})", scope.name, toUtf8(pv));
        // Goes on to the next scope or channel, so an old machine-wide install does not hide a
        // newer one of the user's.
        continue;
      }
      if (auto library = installedLibrary(scope, channel, pv)) {
        return Runtime{*library, *version, RuntimeKind::kInstalled};
      }
      logf("webview2: the runtime {} installed {} is not where its records say", toUtf8(pv), scope.name);
    }
  }
  return std::nullopt;
}

}  // namespace

std::wstring clientLibraryPath(std::wstring versionFolder) {
  if (!versionFolder.empty() && versionFolder.back() != L'\\' && versionFolder.back() != L'/') versionFolder += L'\\';
  return versionFolder + kClientLibrary;
}

std::optional<Runtime> findRuntime() {
  if (std::wstring folder = namedFixedFolder(); !folder.empty()) return fixedVersion(folder);
  return installed();
}

}  // namespace lumaq::cmd::webview2
