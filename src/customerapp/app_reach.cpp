// Whether the panel answers, as the window is to show it: the app's dials
// and its health loop find it out, and the window hears of each change
// instead of asking.
#include "customerapp/app.h"

namespace lumaq::customerapp {

void App::panelAnswers(bool yes) {
  std::lock_guard l(reachMu);
  if (reachable == yes) return;
  reachable = yes;
  if (opts.OnPanel) opts.OnPanel(yes);
}

// Asked on the window's UI thread, so it does not wait for mu.
bool App::PanelReachable() {
  std::lock_guard l(reachMu);
  return reachable;
}

}  // namespace lumaq::customerapp
