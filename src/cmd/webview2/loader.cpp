#include "cmd/webview2/loader.h"

#include <array>

#include "base/log.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

constexpr wchar_t kLoaderLibrary[] = L"WebView2Loader.dll";
constexpr char kLoaderExport[] = "CreateCoreWebView2EnvironmentWithOptions";
// Where the runtime's updater records each installed runtime: the value
// names the folder of the current version. Machine-wide installs write it
// in the 32-bit view of HKLM, per-user installs under HKCU.
constexpr wchar_t kClientStateKey[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientStateValue[] = L"EBWebView";
constexpr wchar_t kClientLibrary[] = L"EBWebView\\x64\\EmbeddedBrowserWebView.dll";
constexpr char kClientExport[] = "CreateWebViewEnvironmentWithOptionsInternal";
constexpr int kInstalledRuntime = 0;

template <class Fn>
Fn exported(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The version folder the updater recorded, or empty.
std::wstring installedVersionFolder(HKEY root) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, kClientStateKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key) != ERROR_SUCCESS) return {};
  std::array<wchar_t, 1024> folder{};
  DWORD size = sizeof folder - sizeof(wchar_t);
  LSTATUS st = RegGetValueW(key, nullptr, kClientStateValue, RRF_RT_REG_SZ, nullptr, folder.data(), &size);
  RegCloseKey(key);
  return st == ERROR_SUCCESS ? std::wstring(folder.data()) : std::wstring();
}

HRESULT throughLoader(const std::wstring& dataFolder, EnvironmentCompletedHandler* handler, bool& found) {
  // The program's own folder and the system's, never the current directory.
  // The library stays loaded: the environment lives in it.
  HMODULE loader = LoadLibraryExW(kLoaderLibrary, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (loader == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  auto create = exported<CreateEnvironmentWithOptions>(loader, kLoaderExport);
  if (create == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  found = true;
  return create(nullptr, dataFolder.c_str(), nullptr, handler);
}

HRESULT throughRuntime(const std::wstring& dataFolder, EnvironmentCompletedHandler* handler) {
  HRESULT last = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    std::wstring folder = installedVersionFolder(root);
    if (folder.empty()) continue;
    std::wstring path = clientLibraryPath(folder);
    // Its own folder is searched for what it needs in turn.
    HMODULE client = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (client == nullptr) {
      last = HRESULT_FROM_WIN32(GetLastError());
      logf("webview2: the runtime recorded at {} does not load ({:#x})", winshell::toUtf8(path),
           static_cast<unsigned>(last));
      continue;
    }
    auto create = exported<CreateEnvironmentInternal>(client, kClientExport);
    if (create == nullptr) {
      last = HRESULT_FROM_WIN32(GetLastError());
      FreeLibrary(client);
      continue;
    }
    return create(true, kInstalledRuntime, dataFolder.c_str(), nullptr, handler);
  }
  return last;
}

}  // namespace

std::wstring clientLibraryPath(std::wstring versionFolder) {
  if (!versionFolder.empty() && versionFolder.back() != L'\\' && versionFolder.back() != L'/') versionFolder += L'\\';
  return versionFolder + kClientLibrary;
}

HRESULT createEnvironment(const std::wstring& userDataFolder, EnvironmentCompletedHandler* handler) {
  bool found = false;
  HRESULT hr = throughLoader(userDataFolder, handler, found);
  if (found) return hr;
  return throughRuntime(userDataFolder, handler);
}

}  // namespace lumaq::cmd::webview2
