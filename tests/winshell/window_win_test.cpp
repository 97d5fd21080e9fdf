// A real window and a real message box; under Wine they need an X display
// (the test runs inside with_xvfb.sh, on a 1366x728 screen).
#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "winshell/fit.h"
#include "winshell/win_text.h"
#include "winshell/window.h"

namespace lumaq::winshell {
namespace {

constexpr int kPolls = 300;
constexpr DWORD kPollMs = 50;

RECT workArea(HWND w) {
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  GetMonitorInfoW(MonitorFromWindow(w, MONITOR_DEFAULTTONEAREST), &mi);
  return mi.rcWork;
}

// The rectangle the window has when not maximised, in screen coordinates.
Rect normalRect(HWND w) {
  WINDOWPLACEMENT wp{};
  wp.length = sizeof wp;
  GetWindowPlacement(w, &wp);
  // Kept relative to the work area for windows that are not tool windows.
  RECT work = workArea(w);
  const RECT& r = wp.rcNormalPosition;
  return Rect{r.left + work.left, r.top + work.top, r.right - r.left, r.bottom - r.top};
}

void pumpMessages() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

class TopWindow {
 public:
  TopWindow() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"lumaq-test-window";
    RegisterClassW(&wc);
    hwnd = CreateWindowExW(0, wc.lpszClassName, L"lumaq test", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 400,
                           300, nullptr, nullptr, wc.hInstance, nullptr);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    pumpMessages();
  }
  ~TopWindow() { DestroyWindow(hwnd); }
  HWND hwnd;
};

// The box's text, read from its static control (id 0xFFFF).
std::wstring boxText(HWND box) {
  wchar_t buf[512] = {};
  GetDlgItemTextW(box, 0xFFFF, buf, 512);
  return buf;
}

bool hasIcon(HWND box, HICON want) {
  for (HWND c = GetWindow(box, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    if (reinterpret_cast<HICON>(SendMessageW(c, STM_GETICON, 0, 0)) == want) return true;
  }
  return false;
}

}  // namespace

TEST(FitToScreen, TooBigForTheScreenComesUpMaximisedOverItsCappedRectangle) {
  TopWindow w;
  ASSERT_NE(w.hwnd, nullptr);
  RECT work = workArea(w.hwnd);
  if (work.right - work.left != 1366 || work.bottom - work.top != 728) {
    GTEST_SKIP() << "needs a 1366x728 work area, this one is " << work.right - work.left << "x"
                 << work.bottom - work.top;
  }
  FitToScreen(w.hwnd, 1280, 860);
  pumpMessages();
  EXPECT_TRUE(IsZoomed(w.hwnd));
  EXPECT_EQ(normalRect(w.hwnd), (Rect{68, 36, 1229, 655}));

  // Back to that rectangle and in front.
  ToFront(w.hwnd);
  pumpMessages();
  EXPECT_FALSE(IsZoomed(w.hwnd));
  RECT r{};
  GetWindowRect(w.hwnd, &r);
  EXPECT_EQ((Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}), (Rect{68, 36, 1229, 655}));
  EXPECT_EQ(GetForegroundWindow(), w.hwnd);
}

TEST(FitToScreen, AWindowThatFitsIsCentredAndNotMaximised) {
  TopWindow w;
  RECT work = workArea(w.hwnd);
  FitToScreen(w.hwnd, 640, 480);
  pumpMessages();
  EXPECT_FALSE(IsZoomed(w.hwnd));
  RECT r{};
  GetWindowRect(w.hwnd, &r);
  const LONG W = work.right - work.left, H = work.bottom - work.top;
  EXPECT_EQ((Rect{r.left, r.top, r.right - r.left, r.bottom - r.top}),
            (Rect{work.left + (W - 640) / 2, work.top + (H - 480) / 2, 640, 480}));
}

// No monitor comes back for a handle that is no window: the window that is there, in front, stays as it was.
TEST(FitToScreen, NoWindowChangesNothing) {
  TopWindow w;
  ToFront(w.hwnd);
  pumpMessages();
  RECT before{};
  GetWindowRect(w.hwnd, &before);
  FitToScreen(nullptr, 1280, 860);
  ToFront(nullptr);
  pumpMessages();
  RECT after{};
  GetWindowRect(w.hwnd, &after);
  EXPECT_EQ((Rect{after.left, after.top, after.right - after.left, after.bottom - after.top}),
            (Rect{before.left, before.top, before.right - before.left, before.bottom - before.top}));
  EXPECT_FALSE(IsZoomed(w.hwnd));
  EXPECT_EQ(GetForegroundWindow(), w.hwnd);
}

TEST(MessageBox, OneOkButtonAndTheErrorIconUntilDismissed) {
  const std::wstring title = L"lumaq control test " + std::to_wstring(GetCurrentProcessId());
  std::atomic<HWND> seen = nullptr;
  std::wstring text;
  bool okOnly = false, errorIcon = false;
  std::thread dismisser([&] {
    for (int i = 0; i < kPolls && seen == nullptr; ++i) {
      Sleep(kPollMs);
      HWND box = FindWindowW(L"#32770", title.c_str());
      if (box == nullptr || !IsWindowVisible(box)) continue;
      text = boxText(box);
      okOnly =
          GetDlgItem(box, IDOK) != nullptr && GetDlgItem(box, IDCANCEL) == nullptr && GetDlgItem(box, IDYES) == nullptr;
      errorIcon = hasIcon(box, LoadIconW(nullptr, IDI_ERROR));
      seen = box;
      PostMessageW(box, WM_COMMAND, IDOK, 0);
    }
  });
  // Blocks until the box has been dismissed.
  MessageBox(toUtf8(title), "LOCALAPPDATA is not set");
  dismisser.join();
  ASSERT_NE(seen.load(), nullptr) << "the box never showed (is there a display?)";
  EXPECT_EQ(text, L"LOCALAPPDATA is not set");
  EXPECT_TRUE(okOnly);
  EXPECT_TRUE(errorIcon);
  EXPECT_FALSE(IsWindow(seen.load()));
}

}  // namespace lumaq::winshell
