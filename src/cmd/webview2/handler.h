#pragma once
// Owning references to the runtime's objects, and the callback objects that
// we hand to it: each a small COM object around a function.
#include <atomic>
#include <functional>
#include <utility>

#include "cmd/webview2/com.h"

namespace lumaq::cmd::webview2 {

// Holds one reference and gives it back when dropped.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : p_(adopted) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~Ref() { reset(); }

  // Takes a further reference to a borrowed pointer.
  static Ref share(T* borrowed) {
    if (borrowed != nullptr) borrowed->table->AddRef(borrowed);
    return Ref(borrowed);
  }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->table->Release(p);
  }
  T* get() const { return p_; }
  T** out() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A callback object of interface I whose Invoke runs fn.
template <class I, class A, class B>
class Handler {
 public:
  static Ref<I> make(std::function<HRESULT(A, B)> fn) { return Ref<I>(&(new Handler(std::move(fn)))->iface_); }

 private:
  explicit Handler(std::function<HRESULT(A, B)> fn) : fn_(std::move(fn)) {}
  static Handler* self(I* i) { return reinterpret_cast<Handler*>(i); }

  static HRESULT STDMETHODCALLTYPE query(I* i, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, I::iid)) {
      addRef(i);
      *out = i;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE addRef(I* i) { return ++self(i)->refs_; }
  static ULONG STDMETHODCALLTYPE release(I* i) {
    ULONG left = --self(i)->refs_;
    if (left == 0) delete self(i);
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(I* i, A a, B b) {
    // Keeps itself alive while its function runs, whatever that releases.
    Ref<I> hold = Ref<I>::share(i);
    return self(i)->fn_(a, b);
  }

  static constexpr typename I::Table table_ = {query, addRef, release, invoke};
  I iface_{&table_};  // first, so that the interface pointer is the object's
  std::atomic<ULONG> refs_{1};
  std::function<HRESULT(A, B)> fn_;
};

using EnvironmentCompleted = Handler<EnvironmentCompletedHandler, HRESULT, Environment*>;
using ControllerCompleted = Handler<ControllerCompletedHandler, HRESULT, Controller*>;
using WebMessageReceived = Handler<WebMessageReceivedHandler, WebView*, WebMessageReceivedEventArgs*>;
using AddScriptCompleted = Handler<AddScriptCompletedHandler, HRESULT, LPCWSTR>;
using NavigationCompleted = Handler<NavigationCompletedHandler, WebView*, NavigationCompletedEventArgs*>;
using ScriptDialogOpening = Handler<ScriptDialogOpeningHandler, WebView*, ScriptDialogOpeningEventArgs*>;
using AcceleratorKeyPressed = Handler<AcceleratorKeyPressedHandler, Controller*, AcceleratorKeyPressedEventArgs*>;

}  // namespace lumaq::cmd::webview2
