// The Windows window host, until the WebView2 host comes: no window can be
// made, which takes the road of a computer without the WebView2 Runtime.
#include "cmd/window.h"
#include "winshell/open_external.h"

namespace lumaq::cmd {
namespace {

constexpr std::string_view kWebView2Download = "https://developer.microsoft.com/microsoft-edge/webview2/";

}  // namespace

struct Window::State {};

Error noWindow() {
  // Its result does not matter: the message says the page was opened either way.
  (void)winshell::OpenExternal(kWebView2Download);
  return Error(std::string(kWebView2Missing));
}

std::unique_ptr<Window> Window::create(const WindowSettings&) { return nullptr; }

// No Window exists, so none of these is ever called; they are here to link.
Window::~Window() = default;
winshell::NativeWindow Window::handle() const { return nullptr; }
Status Window::bind(std::string_view, PageFunction) { return {}; }
void Window::addStartScript(std::string_view) {}
void Window::navigate(std::string_view) {}
void Window::run() {}
void Window::close() {}
Window::Poster Window::poster() const {
  return [](std::function<void()>) {};
}

}  // namespace lumaq::cmd
