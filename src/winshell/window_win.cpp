#include <windows.h>

#include <cstdint>

#include "winshell/fit.h"
#include "winshell/window.h"

namespace lumaq::winshell {
namespace {

// The Windows RECT and MONITORINFO records, as the looked-up functions take them.
struct rect {
  int32_t Left, Top, Right, Bottom;
};
struct monitorInfo {
  uint32_t Size;
  rect Monitor;
  rect Work;
  uint32_t Flags;
};
static_assert(sizeof(monitorInfo) == 40 && sizeof(monitorInfo) == sizeof(MONITORINFO));

constexpr DWORD kNearest = MONITOR_DEFAULTTONEAREST;       // 2
constexpr UINT kMoveOnly = SWP_NOZORDER | SWP_NOACTIVATE;  // 0x14
static_assert(kNearest == 2 && kMoveOnly == 0x14 && SW_SHOWMAXIMIZED == 3 && SW_RESTORE == 9);

// The five window functions, looked up by name in user32.dll from the system
// directory only, once; a missing one leaves the set unusable.
struct WindowFunctions {
  HMONITOR(WINAPI* monitorFromWindow)(HWND, DWORD) = nullptr;
  BOOL(WINAPI* getMonitorInfo)(HMONITOR, monitorInfo*) = nullptr;
  BOOL(WINAPI* setWindowPos)(HWND, HWND, int, int, int, int, UINT) = nullptr;
  BOOL(WINAPI* showWindow)(HWND, int) = nullptr;
  BOOL(WINAPI* setForegroundWindow)(HWND) = nullptr;

  bool complete() const {
    return monitorFromWindow && getMonitorInfo && setWindowPos && showWindow && setForegroundWindow;
  }
};

template <class F>
void lookUp(HMODULE dll, const char* name, F& fn) {
  // Through the generic function type, which a function pointer cast may pass.
  fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

WindowFunctions load() {
  WindowFunctions f;
  HMODULE dll = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (dll == nullptr) return f;
  lookUp(dll, "MonitorFromWindow", f.monitorFromWindow);
  lookUp(dll, "GetMonitorInfoW", f.getMonitorInfo);
  lookUp(dll, "SetWindowPos", f.setWindowPos);
  lookUp(dll, "ShowWindow", f.showWindow);
  lookUp(dll, "SetForegroundWindow", f.setForegroundWindow);
  return f;
}

// A function-local static: its one initialisation is safe from several threads at once.
const WindowFunctions* windowFunctions() {
  static const WindowFunctions fns = load();
  return fns.complete() ? &fns : nullptr;
}

}  // namespace

void FitToScreen(NativeWindow window, int32_t width, int32_t height) {
  const WindowFunctions* fn = windowFunctions();
  if (fn == nullptr) return;
  HMONITOR monitor = fn->monitorFromWindow(window, kNearest);
  if (monitor == nullptr) return;
  monitorInfo mi{};
  mi.Size = sizeof mi;
  if (!fn->getMonitorInfo(monitor, &mi)) return;
  const rect& w = mi.Work;
  Placement p = fitRect(Rect{w.Left, w.Top, w.Right - w.Left, w.Bottom - w.Top}, width, height);
  fn->setWindowPos(window, nullptr, p.rect.x, p.rect.y, p.rect.width, p.rect.height, kMoveOnly);
  if (p.maximize) fn->showWindow(window, SW_SHOWMAXIMIZED);
}

void ToFront(NativeWindow window, std::string_view) {
  const WindowFunctions* fn = windowFunctions();
  if (fn == nullptr) return;
  fn->showWindow(window, SW_RESTORE);
  fn->setForegroundWindow(window);
}

// Windows lets only the foreground process give the foreground away. The
// running instance's process id is not known here; any process may take it,
// and only until the user's next input.
void AllowToFront() { (void)AllowSetForegroundWindow(ASFW_ANY); }

}  // namespace lumaq::winshell
