/*
 * Turns key presses on the window and wheel events on the view into reload, history and zoom calls
 * on that view. Both zoom paths go through the same table of steps, and a handler returns FALSE
 * for whatever it does not use, so that the event travels on to the page.
 */
#include <gdk/gdkkeysyms.h>

#include <algorithm>
#include <array>

#include "cmd/window_webkit.h"

namespace lumaq::cmd {
namespace {

// The steps a browser's zoom goes through.
constexpr std::array<double, 13> kZoomSteps = {0.3, 0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};
// A level this close to a step counts as being on it. Were 1.1 read back as 1.0999999, zooming in
// would otherwise land on 1.1 again.
constexpr double kZoomSlack = 0.001;

// Equality, not a bit test: Ctrl+Alt does not pass.
bool control(guint mods) { return mods == GDK_CONTROL_MASK; }

// Taken before the page sees the key, as a browser's own keys are.
gboolean onKey(GtkWidget*, GdkEventKey* key, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  // The mask drops Caps Lock and Num Lock, which would otherwise defeat the exact comparisons
  // below.
  guint mods = key->state & gtk_accelerator_get_default_mod_mask();
  // On many layouts "+" needs Shift.
  guint noShift = mods & ~GDK_SHIFT_MASK;
  switch (key->keyval) {
    case GDK_KEY_F5:
      if (mods != 0) return FALSE;
      webkit_web_view_reload(view);
      return TRUE;
    case GDK_KEY_r:
    case GDK_KEY_R:
      if (!control(mods)) return FALSE;
      webkit_web_view_reload(view);
      return TRUE;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
      if (mods != GDK_MOD1_MASK) return FALSE;
      if (key->keyval == GDK_KEY_Left) {
        webkit_web_view_go_back(view);
      } else {
        webkit_web_view_go_forward(view);
      }
      return TRUE;
    case GDK_KEY_plus:
    // The key that gives "+" with Shift gives "=" without it on many layouts, so both zoom in.
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
      if (!control(noShift)) return FALSE;
      webkit_web_view_set_zoom_level(view, nextZoom(webkit_web_view_get_zoom_level(view), 1));
      return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_KP_Subtract:
      if (!control(noShift)) return FALSE;
      webkit_web_view_set_zoom_level(view, nextZoom(webkit_web_view_get_zoom_level(view), -1));
      return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
      if (!control(mods)) return FALSE;
      webkit_web_view_set_zoom_level(view, 1.0);
      return TRUE;
    default:
      return FALSE;
  }
}

// Ctrl with the wheel zooms too, as the keys do.
gboolean onScroll(GtkWidget*, GdkEventScroll* scroll, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if ((scroll->state & gtk_accelerator_get_default_mod_mask()) != GDK_CONTROL_MASK) return FALSE;
  int direction = 0;
  if (scroll->direction == GDK_SCROLL_UP) direction = 1;
  if (scroll->direction == GDK_SCROLL_DOWN) direction = -1;
  // Touchpads and fine wheels report deltas, negative for up; each event is one step, whatever its
  // size.
  if (scroll->direction == GDK_SCROLL_SMOOTH && scroll->delta_y != 0) direction = scroll->delta_y < 0 ? 1 : -1;
  // Sideways scrolling ends here and stays with the page.
  if (direction == 0) return FALSE;
  webkit_web_view_set_zoom_level(view, nextZoom(webkit_web_view_get_zoom_level(view), direction));
  return TRUE;
}

}  // namespace

// From 1.2, which is between steps, in gives 1.25 and out gives 1.1. At the ends the level is
// held: in from 3.0 stays 3.0, out from 0.3 stays 0.3.
double nextZoom(double current, int direction) {
  if (direction > 0) {
    auto it = std::find_if(kZoomSteps.begin(), kZoomSteps.end(), [&](double z) { return z > current + kZoomSlack; });
    return it == kZoomSteps.end() ? kZoomSteps.back() : *it;
  }
  // Searched from the largest step down, so the first match is the nearest smaller one.
  auto it = std::find_if(kZoomSteps.rbegin(), kZoomSteps.rend(), [&](double z) { return z < current - kZoomSlack; });
  return it == kZoomSteps.rend() ? kZoomSteps.front() : *it;
}

void addBrowserKeys(GtkWindow* window, WebKitWebView* view) {
  g_signal_connect(window, "key-press-event", G_CALLBACK(onKey), view);
  g_signal_connect(view, "scroll-event", G_CALLBACK(onScroll), view);
}

}  // namespace lumaq::cmd
