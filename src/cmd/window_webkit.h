#pragma once
// What the WebKitGTK window host adds to its view beyond the page itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace lumaq::cmd {

// F5 and Ctrl+R reload, Alt+Left and Alt+Right go back and forward, and
// Ctrl with +, - or 0 (or the wheel) zooms, as in a browser.
void addBrowserKeys(GtkWindow* window, WebKitWebView* view);

// The page's alert, confirm and prompt open in a dialog of the program's
// own, titled as its window, above that window.
void useOwnScriptDialogs(WebKitWebView* view);

// The zoom level one step in (direction > 0) or out from the current one.
double nextZoom(double current, int direction);

}  // namespace lumaq::cmd
