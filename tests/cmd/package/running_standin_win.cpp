// Stands in for a running lumaq-customer under Wine, where the real one
// cannot show its window: it holds the program's single-instance lock and a
// window of the program's class, started from the installed exe's place so
// that its image is the file the installer must replace.
//   running_standin closes|stays   (what it does with a request to close)
#include <windows.h>

#include <cstring>

namespace {

bool closes = true;

LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      if (closes) DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

int main(int argc, char** argv) {
  closes = argc < 2 || std::strcmp(argv[1], "stays") != 0;
  CreateMutexW(nullptr, TRUE, L"Local\\lumaq-customer");
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"lumaq-customer-window";
  RegisterClassW(&wc);
  if (CreateWindowExW(0, wc.lpszClassName, L"lumaq control", WS_OVERLAPPEDWINDOW, 0, 0, 320, 200, nullptr, nullptr,
                      wc.hInstance, nullptr) == nullptr) {
    return 1;
  }
  MSG m;
  while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
  return 0;
}
