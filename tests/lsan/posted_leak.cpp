// A leak of ours made inside a step that the UI loop runs, as the window host posts its steps (an idle source
// with a destroy notify): the sanitizer run, with the project's suppressions, must report it by our frame.
#include <glib.h>

#include <functional>

namespace {

int* kept = nullptr;

// The leak: what it made is dropped unfreed, and no pointer to it stays anywhere.
[[gnu::noinline]] void leakInAPostedStep() {
  kept = new int[64]{1};
  kept = nullptr;
}

}  // namespace

int main() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  using Step = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer step) -> gboolean {
        (*static_cast<Step*>(step))();
        return G_SOURCE_REMOVE;
      },
      new Step([loop] {
        leakInAPostedStep();
        g_main_loop_quit(loop);
      }),
      [](gpointer step) { delete static_cast<Step*>(step); });
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
