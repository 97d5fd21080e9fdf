// The Windows window host: a top-level window filled by the WebView2
// browser. Everything here runs on the thread that made the window (the
// runtime calls back on it too), except Poster, which only queues a step and
// wakes that thread with a window message.
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "cmd/connecting_page.h"
#include "cmd/webview2/bridge.h"
#include "cmd/webview2/browser_keys.h"
#include "cmd/webview2/handler.h"
#include "cmd/webview2/loader.h"
#include "cmd/webview2/script_dialog.h"
#include "cmd/window.h"
#include "winshell/open_external.h"
#include "winshell/win_text.h"

namespace lumaq::cmd {

using namespace webview2;
using winshell::toUtf8;
using winshell::toWide;

namespace {

// create() asks for an environment, onEnvironment for a controller, and onController takes the
// view from it, while awaitBrowser pumps messages so that these callbacks can arrive.
constexpr std::string_view kWebView2Download = "https://developer.microsoft.com/microsoft-edge/webview2/";
constexpr std::string_view kBrowserDataDir = "webview";
constexpr wchar_t kWindowClass[] = L"lumaq-customer-window";
constexpr UINT kRunPosted = WM_APP + 1;

// The width of 10 counts the 0x prefix, so E_FAIL prints as 0x80004005 and S_OK as 0x00000000. The
// cast keeps a failure code, which is negative as a signed number, from printing with a minus
// sign.
std::string hex(HRESULT hr) { return fmt::format("{:#010x}", static_cast<unsigned>(hr)); }

// Steps posted from any thread, run in order on the UI thread. Closed when
// the window goes, after which steps are dropped.
class Mailbox {
 public:
  void open(HWND w) {
    std::lock_guard l(mu_);
    hwnd_ = w;
  }
  void close() {
    std::lock_guard l(mu_);
    hwnd_ = nullptr;
    steps_.clear();
  }
  // The handle is checked, the step queued and the message posted under one lock. close()
  // therefore cannot come between them, and no step can enter the queue after it was cleared.
  void post(std::function<void()> step) {
    std::lock_guard l(mu_);
    if (hwnd_ == nullptr) return;
    steps_.push_back(std::move(step));
    // One wake-up may carry several steps; a spare one finds the queue empty.
    PostMessageW(hwnd_, kRunPosted, 0, 0);
  }
  // Takes one step at a time and releases the lock before running it, so a step may itself post or
  // close the window. Three posts send three messages: the first may run all three steps, and the
  // other two then find nothing. A step that destroys the window empties the queue, which ends the
  // loop.
  void runAll() {
    for (;;) {
      std::function<void()> step;
      {
        std::lock_guard l(mu_);
        if (steps_.empty() || hwnd_ == nullptr) return;
        step = std::move(steps_.front());
        steps_.pop_front();
      }
      step();
    }
  }

 private:
  std::mutex mu_;
  HWND hwnd_ = nullptr;
  std::deque<std::function<void()>> steps_;
};

}  // namespace

struct Window::State {
  HWND hwnd = nullptr;  // null once destroyed
  bool debug = false;
  bool looping = false;  // run() is in its message loop
  std::optional<HRESULT> failed;
  Ref<Environment> environment;
  Ref<Controller> controller;
  Ref<WebView> view;
  EventRegistrationToken messages{};
  std::map<std::string, PageFunction, std::less<>> functions;
  // The runtime adds a start script asynchronously; a navigation waits
  // until every script added before it is in place.
  int scriptsPending = 0;
  // Our own first document is loading; a navigation would stop it before
  // it is drawn, so it waits for that too.
  bool connecting = false;
  std::optional<std::wstring> navigation;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  // What the runtime's callbacks hold: they may come after the window went.
  std::weak_ptr<State> self;

  // Turns a member function into a callback for the runtime. The lock gives a strong reference for
  // the length of the call, so the State survives even if the Window is deleted inside it. When
  // the State is already gone, the callback answers S_OK and does nothing.
  template <class F>
  auto later(F f) {
    return [w = self, f](auto... a) -> HRESULT {
      auto s = w.lock();
      return s ? (s.get()->*f)(a...) : S_OK;
    };
  }

  bool ready() const { return static_cast<bool>(view); }
  void fit() const {
    RECT r{};
    if (controller && GetClientRect(hwnd, &r)) controller.get()->table->put_Bounds(controller.get(), r);
  }
  void onDestroy() {
    mailbox->close();
    if (view) view.get()->table->remove_WebMessageReceived(view.get(), messages);
    if (controller) controller.get()->table->Close(controller.get());
    view.reset();
    controller.reset();
    environment.reset();
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    hwnd = nullptr;
    if (looping) PostQuitMessage(0);
  }
  void navigateNow() {
    if (!view || !navigation || scriptsPending > 0 || connecting) return;
    std::wstring url = std::move(*navigation);
    navigation.reset();
    if (HRESULT hr = view.get()->table->Navigate(view.get(), url.c_str()); FAILED(hr)) {
      logf("webview2: navigating to {} failed ({})", toUtf8(url), hex(hr));
    }
  }
  Status addScript(std::string_view script) {
    if (!view) return fail("the window has no browser");
    Ref<AddScriptCompletedHandler> done = AddScriptCompleted::make(later(&State::onScriptAdded));
    HRESULT hr = view.get()->table->AddScriptToExecuteOnDocumentCreated(view.get(), toWide(script).c_str(), done.get());
    if (FAILED(hr)) return failf("the window cannot take a start script ({})", hex(hr));
    ++scriptsPending;
    return {};
  }
  HRESULT onScriptAdded(HRESULT hr, LPCWSTR) {
    if (FAILED(hr)) logf("webview2: a start script was not added ({})", hex(hr));
    --scriptsPending;
    navigateNow();
    return S_OK;
  }
  HRESULT onMessage(WebView*, WebMessageReceivedEventArgs* args) {
    LPWSTR text = nullptr;
    if (FAILED(args->table->get_WebMessageAsJson(args, &text)) || text == nullptr) return S_OK;
    std::string json = toUtf8(text);
    CoTaskMemFree(text);
    auto call = parseCall(json);
    if (!call) {
      logf("webview2: a page message was ignored: {}", call.error().text());
      return S_OK;
    }
    Result<boost::json::value> result = fail(fmt::format("there is no page function {}", call->name));
    if (auto fn = functions.find(call->name); fn != functions.end()) result = fn->second(call->args);
    // The function may have closed the window.
    if (view) view.get()->table->PostWebMessageAsJson(view.get(), toWide(answer(call->id, result)).c_str());
    return S_OK;
  }
  HRESULT onNavigated(WebView*, NavigationCompletedEventArgs*) {
    if (!connecting) return S_OK;
    connecting = false;
    navigateNow();
    return S_OK;
  }
  // The dialog's own message loop must not run inside the runtime's event,
  // so the answer is deferred to a step of the UI thread.
  HRESULT onScriptDialog(WebView*, ScriptDialogOpeningEventArgs* args) {
    Ref<Deferral> deferral;
    if (FAILED(args->table->GetDeferral(args, deferral.out())) || !deferral) return S_OK;
    args->table->AddRef(args);
    auto held = std::make_shared<Ref<ScriptDialogOpeningEventArgs>>(args);
    auto done = std::make_shared<Ref<Deferral>>(std::move(deferral));
    mailbox->post([w = self, held, done] {
      if (auto s = w.lock(); s && s->hwnd != nullptr) answerScriptDialog(s->hwnd, held->get());
      done->get()->table->Complete(done->get());
    });
    return S_OK;
  }
  HRESULT onKey(Controller*, AcceleratorKeyPressedEventArgs* args) {
    KeyEventKind kind = KeyEventKind::KeyUp;
    KeyPress key;
    if (FAILED(args->table->get_KeyEventKind(args, &kind)) ||
        FAILED(args->table->get_VirtualKey(args, &key.virtualKey))) {
      return S_OK;
    }
    if (kind != KeyEventKind::KeyDown && kind != KeyEventKind::SystemKeyDown) return S_OK;
    key.control = GetKeyState(VK_CONTROL) < 0;
    if (takenFromBrowser(key)) args->table->put_Handled(args, TRUE);
    return S_OK;
  }
  // What a person meets around the page: our own first document, dialogs
  // and keys. None of it is needed for the window to work, so a failure is
  // only logged.
  void livedIn(Controller* made, WebView* v) {
    EventRegistrationToken token{};
    Ref<AcceleratorKeyPressedHandler> keys = AcceleratorKeyPressed::make(later(&State::onKey));
    if (HRESULT r = made->table->add_AcceleratorKeyPressed(made, keys.get(), &token); FAILED(r)) {
      logf("webview2: the window's keys are the browser's own ({})", hex(r));
    }
    Ref<ScriptDialogOpeningHandler> dialogs = ScriptDialogOpening::make(later(&State::onScriptDialog));
    Ref<Settings> settings;
    HRESULT hr = v->table->add_ScriptDialogOpening(v, dialogs.get(), &token);
    if (SUCCEEDED(hr)) hr = v->table->get_Settings(v, settings.out());
    if (SUCCEEDED(hr) && settings)
      hr = settings.get()->table->put_AreDefaultScriptDialogsEnabled(settings.get(), FALSE);
    if (FAILED(hr)) logf("webview2: the page's dialogs are the browser's own ({})", hex(hr));
    Ref<NavigationCompletedHandler> loaded = NavigationCompleted::make(later(&State::onNavigated));
    if (FAILED(v->table->add_NavigationCompleted(v, loaded.get(), &token))) return;
    connecting = SUCCEEDED(v->table->NavigateToString(v, toWide(kConnectingPage).c_str()));
  }
  HRESULT onController(HRESULT hr, Controller* made) {
    if (FAILED(hr) || made == nullptr || hwnd == nullptr) {
      failed = FAILED(hr) ? hr : E_FAIL;
      return S_OK;
    }
    controller = Ref<Controller>::share(made);
    Ref<WebView> v;
    if (FAILED(hr = made->table->get_CoreWebView2(made, v.out())) || !v) {
      failed = FAILED(hr) ? hr : E_NOINTERFACE;
      return S_OK;
    }
    Ref<Settings> settings;
    if (SUCCEEDED(v.get()->table->get_Settings(v.get(), settings.out())) && settings) {
      Settings* st = settings.get();
      st->table->put_AreDevToolsEnabled(st, debug);
      st->table->put_AreDefaultContextMenusEnabled(st, debug);
      st->table->put_IsWebMessageEnabled(st, TRUE);
    }
    Ref<WebMessageReceivedHandler> onMsg = WebMessageReceived::make(later(&State::onMessage));
    if (FAILED(hr = v.get()->table->add_WebMessageReceived(v.get(), onMsg.get(), &messages))) {
      failed = hr;
      return S_OK;
    }
    view = std::move(v);
    fit();
    made->table->put_IsVisible(made, TRUE);
    livedIn(made, view.get());
    if (auto s = addScript(kBridgeScript); !s) failed = E_FAIL;
    return S_OK;
  }
  HRESULT onEnvironment(HRESULT hr, Environment* made) {
    if (FAILED(hr) || made == nullptr || hwnd == nullptr) {
      failed = FAILED(hr) ? hr : E_FAIL;
      return S_OK;
    }
    environment = Ref<Environment>::share(made);
    Ref<ControllerCompletedHandler> done = ControllerCompleted::make(later(&State::onController));
    if (FAILED(hr = made->table->CreateCoreWebView2Controller(made, hwnd, done.get()))) failed = hr;
    return S_OK;
  }
};

namespace {

// The State pointer travels as the last argument of CreateWindowExW and is stored at WM_NCCREATE.
// Messages that come before that, or after onDestroy has cleared it, find null and get the default
// handling.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
  }
  auto* s = reinterpret_cast<Window::State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (s == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case kRunPosted:
      s->mailbox->runAll();
      return 0;
    case WM_SIZE:
      s->fit();
      return 0;
    case WM_MOVE:
      // The browser cannot see its parent move, and it needs to know in order to place its own
      // pop-ups.
      if (s->controller) s->controller.get()->table->NotifyParentWindowPositionChanged(s->controller.get());
      return 0;
    case WM_ACTIVATE:
      // The keyboard goes to the page, not to the frame around it.
      if (LOWORD(wp) == WA_INACTIVE || !s->controller) return DefWindowProcW(hwnd, msg, wp, lp);
      s->controller.get()->table->MoveFocus(s->controller.get(), MoveFocusReason::Programmatic);
      return 0;
    case WM_DESTROY:
      s->onDestroy();
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// A class left by an earlier window of this process counts as success, so create() can be called
// again.
bool registerClass() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // Win32 takes a system colour as a brush when 1 is added to its index.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kWindowClass;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Centred on the primary screen's work area.
HWND makeWindow(Window::State* s) {
  // The whole screen is the fallback: the call below overwrites it only when it succeeds.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // A work area of 1920 by 1040 at the origin gives x = (1920 - 1280) / 2 = 320 and y = (1040 -
  // 860) / 2 = 90.
  int x = work.left + (work.right - work.left - kWindowWidth) / 2;
  int y = work.top + (work.bottom - work.top - kWindowHeight) / 2;
  return CreateWindowExW(0, kWindowClass, toWide(kWindowTitle).c_str(), WS_OVERLAPPEDWINDOW, x, y, kWindowWidth,
                         kWindowHeight, nullptr, nullptr, GetModuleHandleW(nullptr), s);
}

// Pumps this thread's messages until the browser is in the window, it has
// become clear that it will not be, or the user has closed the window (a
// first start of the runtime can take a while): false for the last.
bool awaitBrowser(Window::State* s) {
  MSG m;
  while (!s->ready() && !s->failed && s->hwnd != nullptr) {
    if (GetMessageW(&m, nullptr, 0, 0) <= 0) {
      // Asked to end (the session ends, say): that too is no fault of the runtime's.
      PostQuitMessage(0);
      return false;
    }
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return s->ready() || s->failed;
}

void teardown(Window::State* s) {
  // DestroyWindow delivers WM_DESTROY before it returns, so onDestroy has run and the handle is
  // null afterwards; a second teardown does nothing. It must be called on the window's own thread.
  if (s->hwnd != nullptr) DestroyWindow(s->hwnd);
}

}  // namespace

Error noWindow() {
  // Its result does not matter: the message says the page was opened either way.
  (void)winshell::OpenExternal(kWebView2Download);
  return Error(std::string(kWebView2Missing));
}

std::expected<std::unique_ptr<Window>, Window::NoWindow> Window::create(const WindowSettings& settings) {
  // The browser needs a single-threaded apartment on its UI thread.
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    logf("webview2: COM cannot be started on this thread ({})", hex(hr));
    return std::unexpected(NoWindow::kCannotBeMade);
  }
  if (!registerClass()) {
    logf("webview2: the window class cannot be registered ({})", GetLastError());
    return std::unexpected(NoWindow::kCannotBeMade);
  }
  auto s = std::make_shared<State>();
  s->self = s;
  s->debug = settings.debug;
  s->hwnd = makeWindow(s.get());
  if (s->hwnd == nullptr) {
    logf("webview2: the window cannot be made ({})", GetLastError());
    return std::unexpected(NoWindow::kCannotBeMade);
  }
  s->mailbox->open(s->hwnd);

  std::wstring dataFolder = (settings.dataDir / kBrowserDataDir).wstring();
  Ref<EnvironmentCompletedHandler> done = EnvironmentCompleted::make(s->later(&State::onEnvironment));
  if (hr = createEnvironment(dataFolder, done.get()); FAILED(hr)) {
    s->failed = hr;
  } else {
    ShowWindow(s->hwnd, SW_SHOW);
    UpdateWindow(s->hwnd);
    if (!awaitBrowser(s.get())) {
      logf("webview2: the window was closed before the browser was ready");
      teardown(s.get());
      return std::unexpected(NoWindow::kClosed);
    }
  }
  if (s->failed) {
    logf("webview2: no browser in the window ({})", hex(*s->failed));
    teardown(s.get());
    return std::unexpected(NoWindow::kCannotBeMade);
  }
  return std::unique_ptr<Window>(new Window(std::move(s)));
}

Window::~Window() { teardown(s_.get()); }

winshell::NativeWindow Window::handle() const { return s_->hwnd; }

// The script goes in first, so a refused one leaves the function table unchanged. Binding a name
// again replaces its function.
Status Window::bind(std::string_view name, PageFunction fn) {
  if (auto s = s_->addScript(bindingScript(name)); !s) return failf("the page function {} cannot be bound", name);
  s_->functions.insert_or_assign(std::string(name), std::move(fn));
  return {};
}

void Window::addStartScript(std::string_view script) {
  if (auto s = s_->addScript(script); !s) logf("webview2: {}", s.error().text());
}

void Window::navigate(std::string_view url) {
  if (!s_->view) return;
  s_->navigation = toWide(url);
  s_->navigateNow();
}

void Window::push(std::string_view name, const boost::json::value& value) {
  if (s_->view) s_->view.get()->table->PostWebMessageAsJson(s_->view.get(), toWide(pushMessage(name, value)).c_str());
}

void Window::run() {
  if (s_->hwnd == nullptr) return;
  s_->looping = true;
  MSG m;
  // Stops on a quit message (0) and on an error (-1) alike.
  while (GetMessageW(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  s_->looping = false;
}

// Posted, not sent, so this returns before the window goes. The default handling of WM_CLOSE then
// destroys it, which leads to onDestroy.
void Window::close() {
  if (s_->hwnd != nullptr) PostMessageW(s_->hwnd, WM_CLOSE, 0, 0);
}

// Captures the mailbox and not the State, so a poster kept by another thread does not keep the
// browser alive.
Window::Poster Window::poster() const {
  return [box = s_->mailbox](std::function<void()> step) { box->post(std::move(step)); };
}

}  // namespace lumaq::cmd
