#pragma once
// The platform's handle of a top-level window: HWND on Windows (declared
// here without <windows.h>, whose macros would rename MessageBox), the GTK
// window on Linux.
#ifdef _WIN32
struct HWND__;
#else
#include <gtk/gtk.h>
#endif

namespace lumaq::winshell {

#ifdef _WIN32
using NativeWindow = HWND__*;
#else
using NativeWindow = GtkWindow*;
#endif

}  // namespace lumaq::winshell
