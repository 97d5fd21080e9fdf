#pragma once
// The desktop services that act on the main window or need the display.
// They run on the window's UI thread (MessageBox excepted: any thread).
#include <cstdint>
#include <string_view>

#include "winshell/native_window.h"

namespace lumaq::winshell {

// Places the window by fitRect over the work area of its monitor (the
// primary one while it is not shown yet); no monitor leaves it unchanged.
void FitToScreen(NativeWindow window, int32_t width, int32_t height);

// Back to its normal size and in front.
void ToFront(NativeWindow window);

#ifndef _WIN32
// Opens the display for this process once; false when there is none. The
// thread that opens it is the UI thread.
bool displayReady();
#endif

// An error dialog with one OK button, blocking the caller until dismissed.
// Linux: without a display the text goes to standard error. From another thread
// than the UI thread the dialog is shown by the UI thread's loop, and the
// caller waits as long as that loop runs.
// (<windows.h>, if another header brought it in, would rename it MessageBoxW.)
#undef MessageBox
void MessageBox(std::string_view title, std::string_view text);

}  // namespace lumaq::winshell
