#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "cmd/connecting_page.h"
#include "cmd/window.h"
#include "cmd/window_webkit.h"
#include "winshell/window.h"

namespace lumaq::cmd {
namespace {

constexpr std::string_view kBrowserDataDir = "webview";
constexpr std::string_view kCookieFile = "cookies.sqlite";

// Calls reach the host as a JSON array of the arguments; the host's reply
// resolves or rejects the promise that postMessage returned.
std::string bindingScript(std::string_view name) {
  // The name is inserted as a JSON string, so quotes in it are escaped: status becomes
  // messageHandlers["status"]. The doubled braces are how fmt writes a single one.
  return fmt::format(
      "(() => {{ const h = window.webkit.messageHandlers[{0}];"
      " window[{0}] = function (...args) {{ return h.postMessage(JSON.stringify(args)); }}; }})();",
      json::write(boost::json::string(name)));
}

// A push reaches the page as a window event, as it does on every host.
std::string pushScript(std::string_view name, const boost::json::value& value) {
  boost::json::object detail{{"name", name}, {"value", value}};
  return fmt::format("window.dispatchEvent(new CustomEvent('lumaq-host', {{detail: {}}}));", json::write(detail));
}

}  // namespace

struct Window::State {
  GtkWindow* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::vector<std::unique_ptr<PageFunction>> functions;
  guint signalSources[2] = {0, 0};
  // The own first document is loading; a navigation asked for meanwhile
  // waits, since it would stop that document before it is drawn.
  bool connecting = true;
  std::optional<std::string> navigation;
};

namespace {

// One is allocated for each posted step and deleted by GLib's destroy callback, whether or not the
// step ran.
struct Call {
  std::weak_ptr<Window::State> state;
  std::function<void()> step;
};

gboolean runPosted(gpointer data) {
  auto* call = static_cast<Call*>(data);
  // The locked pointer keeps the State alive while the step runs, even if the step deletes the
  // Window.
  if (auto s = call->state.lock(); s && s->window != nullptr) call->step();
  return G_SOURCE_REMOVE;
}

// The engine hands page calls over in a script context of its own that it
// tears down after a few idle seconds and makes again on the next call.
// Every page calls us as it opens, so the context is kept for the
// process's life: no churn, and no teardown, which in our sanitizer builds
// trips the vptr check on a shared_ptr whose type lives, hidden, in the
// engine's library.
void keepScriptContext(JSCContext* ctx) {
  static JSCContext* kept = nullptr;
  if (kept == nullptr && ctx != nullptr) kept = JSC_CONTEXT(g_object_ref(ctx));
}

gboolean onPageCall(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  keepScriptContext(jsc_value_get_context(value));
  auto* fn = static_cast<PageFunction*>(data);
  char* text = jsc_value_to_string(value);
  auto parsed = json::parseWhole(text != nullptr ? text : "");
  g_free(text);
  if (!parsed || !parsed->is_array()) {
    webkit_script_message_reply_return_error_message(reply, "the page function was called without its arguments");
    return TRUE;
  }
  auto result = (*fn)(parsed->as_array());
  if (!result) {
    webkit_script_message_reply_return_error_message(reply, result.error().text().c_str());
    return TRUE;
  }
  JSCContext* ctx = jsc_value_get_context(value);
  JSCValue* out = jsc_value_new_from_json(ctx, json::write(*result).c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

// The first document of the window is ours; whatever it was asked to show
// meanwhile comes next, and stays behind ours until it is ready.
void onLoad(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* s = static_cast<Window::State*>(data);
  if (event != WEBKIT_LOAD_FINISHED || !s->connecting) return;
  s->connecting = false;
  if (s->navigation) webkit_web_view_load_uri(view, s->navigation->c_str());
  s->navigation.reset();
}

// Without the developer mode the page gets no context menu at all.
gboolean noContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) { return TRUE; }

void onActive(GObject* window, GParamSpec*, gpointer view) {
  // The signal fires on losing activity as well as on gaining it; only the gain moves the keyboard
  // focus to the page.
  if (gtk_window_is_active(GTK_WINDOW(window))) gtk_widget_grab_focus(GTK_WIDGET(view));
}

void onDestroy(GtkWidget*, gpointer data) {
  auto* s = static_cast<Window::State*>(data);
  s->window = nullptr;
  s->view = nullptr;
  // The window can also go while no main loop runs, and then there is nothing to quit.
  if (gtk_main_level() > 0) gtk_main_quit();
}

// The session ending (or anyone asking politely) closes the window, so the
// way out runs as after a click on the close button.
gboolean onTerminate(gpointer data) {
  auto* s = static_cast<Window::State*>(data);
  if (s->window != nullptr) gtk_window_close(s->window);
  // Keeps the source installed, so a later signal is handled too and the destructor still has a
  // valid id to remove. GLib calls this from the main loop, not inside the signal handler, which
  // is why GTK may be used here.
  return G_SOURCE_CONTINUE;
}

}  // namespace

Error noWindow() { return Error(std::string(kNoDisplay)); }

std::expected<std::unique_ptr<Window>, Window::NoWindow> Window::create(const WindowSettings& settings) {
  if (!winshell::displayReady()) return std::unexpected(NoWindow::kCannotBeMade);
  std::string webview = (settings.dataDir / kBrowserDataDir).string();
  std::string cookies = (settings.dataDir / kBrowserDataDir / kCookieFile).string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", webview.c_str(),
                                                                   "base-cache-directory", webview.c_str(), nullptr);
  if (data == nullptr) return std::unexpected(NoWindow::kCannotBeMade);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  auto s = std::make_shared<State>();
  s->content = webkit_user_content_manager_new();
  WebKitSettings* prefs = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(prefs, settings.debug);
  s->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         s->content, "settings", prefs, nullptr));
  g_object_unref(prefs);
  g_object_unref(context);
  if (s->view == nullptr) return std::unexpected(NoWindow::kCannotBeMade);
  if (!settings.debug) g_signal_connect(s->view, "context-menu", G_CALLBACK(noContextMenu), nullptr);
  useOwnScriptDialogs(s->view);
  g_signal_connect(s->view, "load-changed", G_CALLBACK(onLoad), s.get());
  webkit_web_view_load_html(s->view, std::string(kConnectingPage).c_str(), nullptr);

  s->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(s->window, std::string(kWindowTitle).c_str());
  gtk_window_set_default_size(s->window, kWindowWidth, kWindowHeight);
  gtk_window_set_position(s->window, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(s->window), GTK_WIDGET(s->view));
  g_signal_connect(s->window, "notify::is-active", G_CALLBACK(onActive), s->view);
  g_signal_connect(s->window, "destroy", G_CALLBACK(onDestroy), s.get());
  addBrowserKeys(s->window, s->view);
  s->signalSources[0] = g_unix_signal_add(SIGTERM, onTerminate, s.get());
  s->signalSources[1] = g_unix_signal_add(SIGINT, onTerminate, s.get());
  gtk_widget_show_all(GTK_WIDGET(s->window));
  return std::unique_ptr<Window>(new Window(std::move(s)));
}

Window::~Window() {
  // The signal sources carry the raw State pointer, so they must go before the State does.
  for (guint id : s_->signalSources) {
    if (id != 0) g_source_remove(id);
  }
  if (s_->window != nullptr) {
    // Disconnects onDestroy first, so deleting the Window does not quit a main loop that is still
    // running. That is why the pointer is cleared by hand below.
    g_signal_handlers_disconnect_by_data(s_->window, s_.get());
    gtk_widget_destroy(GTK_WIDGET(s_->window));
    s_->window = nullptr;
  }
  g_object_unref(s_->content);
}

GtkWindow* Window::handle() const { return s_->window; }

Status Window::bind(std::string_view name, PageFunction fn) {
  std::string n(name);
  auto& stored = s_->functions.emplace_back(std::make_unique<PageFunction>(std::move(fn)));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(s_->content, n.c_str(), nullptr)) {
    return failf("the page function {} cannot be bound", n);
  }
  // The signal's detail is the function's name, so each handler receives only the calls made to
  // its own function.
  g_signal_connect(s_->content, ("script-message-with-reply-received::" + n).c_str(), G_CALLBACK(onPageCall),
                   stored.get());
  // Added after the registration, because the script looks up its message handler as soon as it
  // runs.
  addStartScript(bindingScript(n));
  return {};
}

void Window::addStartScript(std::string_view script) {
  // Applies to frames as well as the main page, and the two null lists mean no address is included
  // or excluded specially.
  WebKitUserScript* us = webkit_user_script_new(std::string(script).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(s_->content, us);
  webkit_user_script_unref(us);
}

void Window::navigate(std::string_view url) {
  if (s_->view == nullptr || s_->window == nullptr) return;
  if (s_->connecting) {
    s_->navigation = std::string(url);
    return;
  }
  webkit_web_view_load_uri(s_->view, std::string(url).c_str());
}

void Window::push(std::string_view name, const boost::json::value& value) {
  if (s_->view == nullptr || s_->window == nullptr) return;
  std::string script = pushScript(name, value);
  webkit_web_view_evaluate_javascript(s_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::run() {
  // With the window already gone nothing would call gtk_main_quit, and gtk_main would not return.
  if (s_->window != nullptr) gtk_main();
}

void Window::close() {
  if (s_->window != nullptr) gtk_window_close(s_->window);
}

Window::Poster Window::poster() const {
  return [w = std::weak_ptr<State>(s_)](std::function<void()> step) {
    // GLib accepts this from any thread. Steps share one priority, so they run in the order
    // posted, and the default priority keeps them from waiting behind idle work such as redraws.
    g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new Call{w, std::move(step)},
                    [](gpointer p) { delete static_cast<Call*>(p); });
  };
}

}  // namespace lumaq::cmd
