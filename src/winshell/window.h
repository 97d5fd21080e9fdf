#pragma once
// The desktop services that act on the main window or need the display.
// They run on the window's UI thread (MessageBox excepted: any thread).
#include <cstdint>
#include <string_view>

#include "winshell/native_window.h"

namespace lumaq::winshell {

// Places the window by fitRect over the work area of its monitor (the
// primary one while it is not shown yet); no monitor leaves it unchanged.
// Linux on Wayland: only sized (and maximised), with the title bar that GTK
// draws counted; the compositor places it.
void FitToScreen(NativeWindow window, int32_t width, int32_t height);

// Back to its normal size and in front. The activation token (empty: none)
// is the one that the desktop gave the start asking for it: Wayland
// compositors move the focus only with one (Windows: unused).
void ToFront(NativeWindow window, std::string_view activation = {});

// Called by a later start (the process the user just started, which may move
// the foreground) before it hands over to the running instance, so that the
// running instance's ToFront is not refused. Any thread; no window needed.
void AllowToFront();

#ifndef _WIN32
// Opens the display for this process once, on the UI thread (the process's
// main thread), with GLib's messages routed to the process log; false when
// there is none. From another thread it only tells whether it is open.
bool displayReady();
#endif

// An error dialog with one OK button, blocking the caller until dismissed.
// Linux: without a display the text goes to standard error. From another
// thread than the UI thread the dialog is built and shown by the UI thread's
// loop once that runs, and the caller waits as long as it takes; before the UI
// thread has opened the display the text goes to standard error.
// (<windows.h>, if another header brought it in, would rename it MessageBoxW.)
#undef MessageBox
void MessageBox(std::string_view title, std::string_view text);

}  // namespace lumaq::winshell
