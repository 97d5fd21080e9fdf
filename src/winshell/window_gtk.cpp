#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include "winshell/fit.h"
#include "winshell/toolkit_log.h"
#include "winshell/window.h"

// After GTK, which tells which window systems it was built for.
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

namespace lumaq::winshell {
namespace {

// The windows' class and icon name: the program's name, as its launcher's
// StartupWMClass and Icon give them, so that task bars match the two.
constexpr const char* kWindowClass = "lumaq-customer";

std::once_flag displayOnce;
std::atomic<bool> haveDisplay{false};

// GTK belongs to the UI thread, which is the process's main thread.
bool onUiThread() { return ::gettid() == ::getpid(); }

GdkMonitor* monitorOf(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  if (display == nullptr) return nullptr;
  GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdkWindow != nullptr) return gdk_display_get_monitor_at_window(display, gdkWindow);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary != nullptr ? primary : gdk_display_get_monitor(display, 0);
}

// Wayland compositors place windows themselves and report no work area:
// the monitor's work area is its whole output.
bool onWayland(GtkWindow* window) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window)));
#else
  (void)window;
  return false;
#endif
}

// The height of the title bar that GTK draws inside the window (on Wayland
// it always does), which the window's size given to GTK leaves out; 0 when
// the window system decorates the window.
int32_t ownTitleBarHeight(GtkWindow* window) {
  struct Found {
    GtkWidget* content;
    int height = 0;
  } found{gtk_bin_get_child(GTK_BIN(window))};
  gtk_container_forall(
      GTK_CONTAINER(window),
      [](GtkWidget* w, gpointer data) {
        auto* f = static_cast<Found*>(data);
        if (w == f->content || !gtk_widget_get_visible(w)) return;
        if (!gtk_style_context_has_class(gtk_widget_get_style_context(w), GTK_STYLE_CLASS_TITLEBAR)) return;
        gtk_widget_get_preferred_height(w, nullptr, &f->height);
      },
      &found);
  return found.height;
}

// The main window while it exists: the one shown top-level window that is
// no dialog and belongs to no other window.
GtkWindow* mainWindow() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l != nullptr && found == nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (gtk_window_get_window_type(w) != GTK_WINDOW_TOPLEVEL || GTK_IS_DIALOG(w) || GTK_IS_OFFSCREEN_WINDOW(w))
      continue;
    if (gtk_window_get_transient_for(w) == nullptr && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

GtkWidget* newDialog(const std::string& title, const std::string& text, GtkDialogFlags flags) {
  GtkWindow* parent = mainWindow();
  GtkWidget* dialog = gtk_message_dialog_new(parent, flags, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Keeping above has no Wayland counterpart; there compositors keep a
  // dialog above its window and centre it there.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), parent != nullptr ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  return dialog;
}

// Blocks in the dialog's own loop until it is dismissed.
void runDialog(const std::string& title, const std::string& text) {
  GtkWidget* dialog = newDialog(title, text, GTK_DIALOG_MODAL);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The compositor places the window (a move is ignored); the title bar that
// GTK draws inside it counts towards what has to fit on the output.
void fitOnWayland(GtkWindow* window, const Rect& output, int32_t width, int32_t height) {
  const int32_t titleBar = ownTitleBarHeight(window);
  Placement p = fitRect(output, width, height + titleBar);
  gtk_window_resize(window, p.rect.width, p.rect.height - titleBar);
  if (p.maximize) gtk_window_maximize(window);
}

void toStderr(std::string_view text) {
  std::string line = std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void FitToScreen(GtkWindow* window, int32_t width, int32_t height) {
  GdkMonitor* monitor = monitorOf(window);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  Rect work{area.x, area.y, area.width, area.height};
  if (onWayland(window)) return fitOnWayland(window, work, width, height);
  Placement p = fitRect(work, width, height);
  gtk_window_move(window, p.rect.x, p.rect.y);
  gtk_window_resize(window, p.rect.width, p.rect.height);
  if (p.maximize) gtk_window_maximize(window);
}

void ToFront(GtkWindow* window, std::string_view activation) {
  gtk_window_unmaximize(window);
  gtk_window_deiconify(window);
  // Without the token of the start that asked, Wayland compositors move no
  // focus to an application that is not focused already.
  if (!activation.empty()) gtk_window_set_startup_id(window, std::string(activation).c_str());
  gtk_window_present(window);
}

// X11 and Wayland leave raising to the window manager: nothing to grant.
void AllowToFront() {}

bool displayReady() {
  if (!onUiThread()) return haveDisplay.load();
  std::call_once(displayOnce, [] {
    routeToolkitLog();
    g_set_prgname(kWindowClass);
    haveDisplay = gtk_init_check(nullptr, nullptr);
    // After the start-up, which sets the class from the name capitalised.
    gdk_set_program_class(kWindowClass);
    if (haveDisplay) gtk_window_set_default_icon_name(kWindowClass);
  });
  return haveDisplay.load();
}

void MessageBox(std::string_view title, std::string_view text) {
  if (!displayReady()) return toStderr(text);
  std::string t(title), x(text);
  if (onUiThread()) return runDialog(t, x);
  // From another task: the dialog is built and shown by the UI thread's loop.
  // An idle source waits for that loop, even before it has started (an
  // invocation would run at once on this thread while no loop owns the
  // context). The dialog has no loop of its own, so the window stays live
  // (and closable) while it is up, and only the calling task waits for OK.
  struct Job {
    std::string title, text;
    std::promise<void> done;
  } job{t, x, {}};
  std::future<void> done = job.done.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        GtkWidget* dialog = newDialog(j->title, j->text, GtkDialogFlags(0));
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer job) {
                           gtk_widget_destroy(GTK_WIDGET(d));
                           static_cast<Job*>(job)->done.set_value();
                         }),
                         j);
        gtk_widget_show(dialog);
        return G_SOURCE_REMOVE;
      },
      &job);
  done.wait();
}

}  // namespace lumaq::winshell
