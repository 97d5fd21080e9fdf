/*
 * Shows an error box without an owner window and blocks until the user dismisses it.
 */
#include <windows.h>

#include "winshell/win_text.h"
#include "winshell/window.h"

namespace lumaq::winshell {

void MessageBox(std::string_view title, std::string_view text) {
  MessageBoxW(nullptr, toWide(text).c_str(), toWide(title).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace lumaq::winshell
