// The dialogs and GLib's messages on a virtual display: GTK is touched only
// on the UI thread, whoever asks for a box and however early, and the
// toolkit's warnings end up in our log, not on standard error.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/compositor.h"
#include "support/temp_dir.h"
#include "support/virtual_display.h"
#include "winshell/window.h"
#include "support/read_text.h"

namespace lumaq::winshell {
namespace {

using namespace std::chrono_literals;

// Live as long as the process: GTK stays on the display it opened first.
// The Wayland run (LUMAQ_TEST_WAYLAND=1) has weston on an X display.
const test::VirtualDisplay& virtualDisplay() {
  static test::VirtualDisplay display("1280x1024x24");
  return display;
}
const test::Compositor& compositor() {
  static test::Compositor weston(1280, 1024);
  return weston;
}

class Dialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::skipWithoutWeston();
    ::unsetenv("G_MESSAGES_DEBUG");
    if (test::waylandRun()) {
      ::unsetenv("DISPLAY");
      ::setenv("GDK_BACKEND", "wayland", 1);
      if (compositor().socket().empty()) return;
      // GTK looks for no Wayland display without a runtime directory.
      ::setenv("XDG_RUNTIME_DIR", std::filesystem::path(compositor().socket()).parent_path().c_str(), 1);
      ::setenv("WAYLAND_DISPLAY", compositor().socket().c_str(), 1);
      return;
    }
    if (!virtualDisplay().name().empty()) ::setenv("DISPLAY", virtualDisplay().name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void SetUp() override {
    if (test::waylandRun()) {
      ASSERT_FALSE(compositor().socket().empty()) << "weston did not start:\n" << compositor().log();
    } else if (virtualDisplay().name().empty()) {
      GTEST_SKIP() << "Xvfb is not installed or did not start";
    }
    ASSERT_TRUE(displayReady());
  }
};

// Every error dialog that is shown: on which thread, with which title; each
// is answered with OK from the loop, as a user would.
struct Shown {
  std::mutex mu;
  std::vector<pid_t> threads;
  std::vector<std::string> titles;
  std::vector<GtkWindow*> parents;
};

gboolean recordShow(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (!GTK_IS_MESSAGE_DIALOG(widget)) return TRUE;
  auto* shown = static_cast<Shown*>(data);
  {
    std::lock_guard l(shown->mu);
    shown->threads.push_back(::gettid());
    shown->titles.emplace_back(gtk_window_get_title(GTK_WINDOW(widget)));
    shown->parents.push_back(gtk_window_get_transient_for(GTK_WINDOW(widget)));
  }
  g_idle_add(
      [](gpointer d) -> gboolean {
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(widget));
  return TRUE;
}

TEST_F(Dialogs, ABoxAskedForByAnotherTaskBeforeTheLoopRunsIsBuiltOnTheUiThread) {
  Shown shown;
  guint signal = g_signal_lookup("show", GTK_TYPE_WIDGET);
  gulong hook = g_signal_add_emission_hook(signal, 0, recordShow, &shown, nullptr);
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);

  // As the command-line link's task does while the UI thread is still on
  // its way to the loop: nobody iterates the main context yet.
  std::atomic<bool> answered = false;
  std::thread task([&] {
    MessageBox("lumaq control", "the invitation link is not valid");
    answered = true;
  });
  auto settled = [&] {
    std::lock_guard l(shown.mu);
    return !shown.threads.empty() || g_main_context_pending(nullptr);
  };
  for (int i = 0; i < 2000 && !settled(); ++i) std::this_thread::sleep_for(5ms);
  // Now the loop runs, until the box has been answered.
  for (int i = 0; i < 2000 && !answered; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
  task.join();
  g_signal_remove_emission_hook(signal, hook);

  EXPECT_TRUE(answered);
  std::lock_guard l(shown.mu);
  ASSERT_EQ(shown.threads.size(), 1u);
  EXPECT_EQ(shown.threads[0], ::getpid()) << "the dialog was built on the asking task's thread";
  EXPECT_EQ(shown.titles[0], "lumaq control");
}

TEST_F(Dialogs, ABoxOnTheUiThreadRunsItsOwnLoop) {
  Shown shown;
  guint signal = g_signal_lookup("show", GTK_TYPE_WIDGET);
  gulong hook = g_signal_add_emission_hook(signal, 0, recordShow, &shown, nullptr);
  MessageBox("lumaq control", "LOCALAPPDATA is not set");
  g_signal_remove_emission_hook(signal, hook);
  std::lock_guard l(shown.mu);
  ASSERT_EQ(shown.threads.size(), 1u);
  EXPECT_EQ(shown.threads[0], ::getpid());
}

// Iterates the UI thread's loop until `done` holds (bounded).
template <class F>
void iterateUntil(F done) {
  for (int i = 0; i < 2000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(5ms);
  }
}

TEST_F(Dialogs, WhileTheMainWindowIsShownABoxIsItsDialog) {
  GtkWindow* main = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(main, "lumaq control");
  gtk_widget_show_all(GTK_WIDGET(main));
  iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(main)); });

  Shown shown;
  guint signal = g_signal_lookup("show", GTK_TYPE_WIDGET);
  gulong hook = g_signal_add_emission_hook(signal, 0, recordShow, &shown, nullptr);
  // From the link's task, as the window's loop runs; then on the UI thread.
  std::atomic<bool> answered = false;
  std::thread task([&] {
    MessageBox("lumaq control", "the invitation link is not valid");
    answered = true;
  });
  iterateUntil([&] { return answered.load(); });
  task.join();
  MessageBox("lumaq control", "a box of the start-up task");
  // Once the window is gone, a box stands on its own again.
  gtk_widget_destroy(GTK_WIDGET(main));
  MessageBox("lumaq control", "the window has been closed");
  g_signal_remove_emission_hook(signal, hook);

  std::lock_guard l(shown.mu);
  EXPECT_EQ(shown.parents, (std::vector<GtkWindow*>{main, main, nullptr}));
}

class LogFile {
 public:
  LogFile() { setLogFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)); }
  ~LogFile() { setLogFile(-1); }
  std::string text() const { return test::readText(path_); }

 private:
  test::TempDir dir_{"lumaq-glib-log-"};
  std::filesystem::path path_ = dir_ / "log";
};

TEST_F(Dialogs, GLibMessagesGoToOurLogInsteadOfStandardError) {
  struct Case {
    const char* domain;
    GLogLevelFlags level;
    const char* message;
    const char* line;  // in our log; nullptr when dropped
  } cases[] = {
      {"Gtk", G_LOG_LEVEL_WARNING, "a theme could not be parsed", "Gtk warning: a theme could not be parsed"},
      {"GLib-GObject", G_LOG_LEVEL_CRITICAL, "assertion failed", "GLib-GObject critical: assertion failed"},
      {"WebKit", G_LOG_LEVEL_MESSAGE, "web process started", "WebKit message: web process started"},
      {nullptr, G_LOG_LEVEL_WARNING, "without a domain", "glib warning: without a domain"},
      {"Gtk", G_LOG_LEVEL_DEBUG, "a debug note", nullptr},
      {"Gtk", G_LOG_LEVEL_INFO, "an info note", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogFile log;
    ::testing::internal::CaptureStderr();
    g_log(c.domain, c.level, "%s", c.message);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(c.message), std::string::npos) << err;
    if (c.line != nullptr) {
      EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    } else {
      EXPECT_EQ(log.text().find(c.message), std::string::npos) << log.text();
    }
  }
}

}  // namespace
}  // namespace lumaq::winshell
