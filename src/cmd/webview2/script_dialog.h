#pragma once
// The page's alert, confirm and prompt, in dialogs of the program's own
// titled as its window, instead of the runtime's.
#include "cmd/webview2/com.h"

namespace lumaq::cmd::webview2 {

// Asks the user on the UI thread and gives the answer to the page.
void answerScriptDialog(HWND owner, ScriptDialogOpeningEventArgs* args);

}  // namespace lumaq::cmd::webview2
