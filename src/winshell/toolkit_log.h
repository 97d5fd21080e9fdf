#pragma once
// GLib's messages (GLib's own, GTK's, WebKit's, in this process) go to the
// process log instead of standard error.

namespace lumaq::winshell {

// Installs the writer once; later calls do nothing. Debug and info messages
// are dropped unless G_MESSAGES_DEBUG names their domain, as GLib does.
void routeToolkitLog();

}  // namespace lumaq::winshell
