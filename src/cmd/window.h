#pragma once
// The window host: a top-level window with an embedded browser, page
// functions bound by name, start scripts, navigation and a UI-thread
// dispatcher. Everything but post() runs on the UI thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <expected>

#include <boost/json.hpp>

#include "base/error.h"
#include "winshell/native_window.h"

namespace lumaq::cmd {

inline constexpr std::string_view kWindowTitle = "lumaq control";
inline constexpr int kWindowWidth = 1280, kWindowHeight = 860;

// Linux: the window needs a display; the browser engine comes with the program.
inline constexpr std::string_view kNoDisplay = "lumaq control needs a graphical desktop session (no display was found)";
// Windows: the browser engine is a separate runtime the user may lack.
inline constexpr std::string_view kWebView2Missing =
    "This program needs the Microsoft Edge WebView2 Runtime, which is not installed. The download page has been "
    "opened in your browser; install it and start the app again.";

// What the user is told when Window::create gave nothing, once what can be
// done about it has been done: on Windows the runtime's download page has
// been opened in the browser (whether or not that worked).
Error noWindow();

struct WindowSettings {
  std::filesystem::path dataDir;  // the browser's own data goes to dataDir/"webview"
  bool debug = false;             // developer tools and the default context menu
};

// A page function: the call's arguments in, the value that resolves the
// promise out (null for none), or the error text that rejects it.
using PageFunction = std::function<Result<boost::json::value>(const boost::json::array& args)>;

class Window {
 public:
  // Why create gave no window: it could not be made, or the user closed it
  // before the browser was in it (a slow first start), which is a normal end.
  enum class NoWindow { kCannotBeMade, kClosed };
  // Shown at once.
  static std::expected<std::unique_ptr<Window>, NoWindow> create(const WindowSettings& settings);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  winshell::NativeWindow handle() const;
  // Every later document finds a global function of that name.
  Status bind(std::string_view name, PageFunction fn);
  // Runs at the creation of every later document, before its own scripts.
  void addStartScript(std::string_view script);
  void navigate(std::string_view url);
  // Tells the document shown now, which gets the window event "lumaq-host"
  // with the detail {"name", "value"}; a document that is being replaced
  // may miss it.
  void push(std::string_view name, const boost::json::value& value);
  // Runs the message loop until the window has been closed.
  void run();
  // A close request; harmless once the window is gone.
  void close();

  // Posts a step to the UI thread: callable from any thread, steps run in
  // the order posted while the loop runs, and not at all once the window
  // is gone.
  using Poster = std::function<void(std::function<void()>)>;
  Poster poster() const;

  // What the platform file keeps of the window; opaque elsewhere.
  struct State;

 private:
  explicit Window(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace lumaq::cmd
