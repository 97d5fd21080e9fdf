#include "cmd/webview2/options.h"

#include <atomic>
#include <cstring>

namespace lumaq::cmd::webview2 {
namespace {

class Options {
 public:
  static Ref<EnvironmentOptions> make(std::wstring target) {
    return Ref<EnvironmentOptions>(&(new Options(std::move(target)))->iface_);
  }

 private:
  explicit Options(std::wstring target) : target_(std::move(target)) {}
  static Options* self(EnvironmentOptions* i) { return reinterpret_cast<Options*>(i); }

  // The runtime frees what it is given with CoTaskMemFree.
  static HRESULT copy(const std::wstring& value, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    size_t bytes = (value.size() + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, value.c_str(), bytes);
    return S_OK;
  }
  static HRESULT set(std::wstring& field, LPCWSTR value) {
    field = value != nullptr ? value : L"";
    return S_OK;
  }

  static HRESULT STDMETHODCALLTYPE query(EnvironmentOptions* i, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, EnvironmentOptions::iid)) {
      addRef(i);
      *out = i;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(EnvironmentOptions* i) { return ++self(i)->refs_; }
  static ULONG STDMETHODCALLTYPE release(EnvironmentOptions* i) {
    ULONG left = --self(i)->refs_;
    if (left == 0) delete self(i);
    return left;
  }
  static HRESULT STDMETHODCALLTYPE arguments(EnvironmentOptions* i, LPWSTR* out) {
    return copy(self(i)->arguments_, out);
  }
  static HRESULT STDMETHODCALLTYPE setArguments(EnvironmentOptions* i, LPCWSTR v) {
    return set(self(i)->arguments_, v);
  }
  static HRESULT STDMETHODCALLTYPE language(EnvironmentOptions* i, LPWSTR* out) {
    return copy(self(i)->language_, out);
  }
  static HRESULT STDMETHODCALLTYPE setLanguage(EnvironmentOptions* i, LPCWSTR v) { return set(self(i)->language_, v); }
  static HRESULT STDMETHODCALLTYPE target(EnvironmentOptions* i, LPWSTR* out) { return copy(self(i)->target_, out); }
  static HRESULT STDMETHODCALLTYPE setTarget(EnvironmentOptions* i, LPCWSTR v) { return set(self(i)->target_, v); }
  static HRESULT STDMETHODCALLTYPE singleSignOn(EnvironmentOptions* i, BOOL* out) {
    if (out == nullptr) return E_POINTER;
    *out = self(i)->singleSignOn_;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE setSingleSignOn(EnvironmentOptions* i, BOOL v) {
    self(i)->singleSignOn_ = v;
    return S_OK;
  }

  static constexpr EnvironmentOptionsTable table_ = {query,        addRef,       release,        arguments,
                                                     setArguments, language,     setLanguage,    target,
                                                     setTarget,    singleSignOn, setSingleSignOn};
  EnvironmentOptions iface_{&table_};  // first, so that the interface pointer is the object's
  std::atomic<ULONG> refs_{1};
  std::wstring arguments_, language_, target_;
  BOOL singleSignOn_ = FALSE;
};

}  // namespace

Ref<EnvironmentOptions> makeEnvironmentOptions(std::wstring targetCompatibleVersion) {
  return Options::make(std::move(targetCompatibleVersion));
}

}  // namespace lumaq::cmd::webview2
