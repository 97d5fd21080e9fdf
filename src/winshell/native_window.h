#pragma once
// The platform's handle of a top-level window: HWND on Windows, the GTK
// window on Linux.
#ifdef _WIN32
#include <windows.h>
// <windows.h> renames MessageBox to MessageBoxW, in whichever file includes
// it first; undone here once, so winshell::MessageBox keeps its name.
#undef MessageBox
#else
#include <gtk/gtk.h>
#endif

namespace lumaq::winshell {

#ifdef _WIN32
using NativeWindow = HWND;
#else
using NativeWindow = GtkWindow*;
#endif

}  // namespace lumaq::winshell
