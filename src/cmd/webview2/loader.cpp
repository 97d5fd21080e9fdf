#include "cmd/webview2/loader.h"

#include <memory>

#include "base/log.h"
#include "cmd/webview2/find_runtime.h"
#include "cmd/webview2/handler.h"
#include "cmd/webview2/options.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

constexpr wchar_t kLoaderLibrary[] = L"WebView2Loader.dll";
constexpr char kLoaderExport[] = "CreateCoreWebView2EnvironmentWithOptions";
constexpr char kClientExport[] = "CreateWebViewEnvironmentWithOptionsInternal";

template <class Fn>
Fn exported(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

std::string hex(HRESULT hr) { return fmt::format("{:#010x}", static_cast<unsigned>(hr)); }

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

// One call of the runtime's export, made again once when it fails (a first
// start can fail while the runtime is being updated), as Microsoft's loader
// does. The second outcome goes to the caller's handler as it is.
struct Attempt : std::enable_shared_from_this<Attempt> {
  CreateEnvironmentInternal create = nullptr;
  RuntimeKind kind = RuntimeKind::kInstalled;
  std::wstring dataFolder;
  Ref<EnvironmentOptions> options;
  Ref<EnvironmentCompletedHandler> handler;

  HRESULT call(EnvironmentCompletedHandler* h) {
    return create(true, static_cast<int>(kind), dataFolder.c_str(), reinterpret_cast<IUnknown*>(options.get()), h);
  }
  HRESULT again(HRESULT first) {
    logf("webview2: the browser environment failed ({}); trying once more", hex(first));
    return call(handler.get());
  }
  HRESULT start() {
    auto self = shared_from_this();
    Ref<EnvironmentCompletedHandler> firstDone = EnvironmentCompleted::make([self](HRESULT hr, Environment* made) {
      EnvironmentCompletedHandler* h = self->handler.get();
      if (SUCCEEDED(hr) && made != nullptr) return h->table->Invoke(h, hr, made);
      if (HRESULT second = self->again(FAILED(hr) ? hr : E_FAIL); FAILED(second)) h->table->Invoke(h, second, nullptr);
      return S_OK;
    });
    HRESULT hr = call(firstDone.get());
    return FAILED(hr) ? again(hr) : hr;
  }
};

HRESULT throughRuntime(const std::wstring& dataFolder, EnvironmentCompletedHandler* handler) {
  std::optional<Runtime> runtime = findRuntime();
  if (!runtime) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  const std::string where = winshell::toUtf8(runtime->clientLibrary);
  // Its own folder is searched for what it needs in turn. It stays loaded:
  // the environment lives in it.
  HMODULE client = LoadLibraryExW(runtime->clientLibrary.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (client == nullptr) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    logf("webview2: the runtime at {} does not load ({})", where, hex(hr));
    return hr;
  }
  auto create = exported<CreateEnvironmentInternal>(client, kClientExport);
  if (create == nullptr) {
    HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
    logf("webview2: the runtime at {} has no way in for us ({})", where, hex(hr));
    FreeLibrary(client);
    return hr;
  }
  std::wstring version = runtime->version.text();
  logf("webview2: runtime {} at {}", winshell::toUtf8(version), where);
  auto attempt = std::make_shared<Attempt>();
  attempt->create = create;
  attempt->kind = runtime->kind;
  attempt->dataFolder = dataFolder;
  attempt->options = makeEnvironmentOptions(std::move(version));
  attempt->handler = Ref<EnvironmentCompletedHandler>::share(handler);
  return attempt->start();
}

}  // namespace

HRESULT createEnvironment(const std::wstring& userDataFolder, EnvironmentCompletedHandler* handler) {
  bool found = false;
  HRESULT hr = throughLoader(userDataFolder, handler, found);
  if (found) return hr;
  return throughRuntime(userDataFolder, handler);
}

}  // namespace lumaq::cmd::webview2
