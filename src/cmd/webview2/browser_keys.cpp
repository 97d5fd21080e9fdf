#include "cmd/webview2/browser_keys.h"

namespace lumaq::cmd::webview2 {

bool takenFromBrowser(const KeyPress& key) {
  switch (key.virtualKey) {
    case VK_F3:              // find again
    case VK_F7:              // caret browsing
    case VK_BROWSER_SEARCH:  // the keyboard's search key
    case VK_BROWSER_FAVORITES:
    case VK_BROWSER_HOME:
    case VK_PRINT:
      return true;
    case 'F':  // find
    case 'G':  // find again
    case 'P':  // print
      return key.control;
    default:
      return false;
  }
}

}  // namespace lumaq::cmd::webview2
