#pragma once
// Which of the browser's own keys the window keeps. The runtime's keys for
// reloading, going back and forward and zooming stay on, as the Linux
// window's; those for finding in the page, printing and searching are taken
// away from it, so both windows answer the same keys.
#include <windows.h>

namespace lumaq::cmd::webview2 {

struct KeyPress {
  UINT virtualKey = 0;
  bool control = false;
};

// True for a key the runtime must not act on.
bool takenFromBrowser(const KeyPress& key);

}  // namespace lumaq::cmd::webview2
