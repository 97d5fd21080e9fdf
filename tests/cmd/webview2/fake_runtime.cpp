// A stand-in for Microsoft's WebView2 loader and the runtime behind it, built
// by the tests: an environment, a controller, a browser and its settings that
// record what the window host asks of them, in order, as lines of text.
// Like the runtime, it completes its asynchronous operations later, from this
// thread's message loop. The tests read the record and play the page through
// the fake* exports.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "cmd/webview2/com.h"

namespace lumaq::cmd::webview2 {
namespace {

// The one record that all the fake objects write to, so its order is the order of calls and
// completions across them. Each loaded copy of this library has its own.
std::vector<std::wstring> events;
HRESULT environmentOutcome = S_OK;
// One slot for each kind of event, filled when the host subscribes. The fake* exports reach the
// host through these, and a null slot means that nobody listens.
WebMessageReceivedHandler* pageListener = nullptr;
NavigationCompletedHandler* loadListener = nullptr;
ScriptDialogOpeningHandler* dialogListener = nullptr;
AcceleratorKeyPressedHandler* keyListener = nullptr;

void record(std::wstring line) { events.push_back(std::move(line)); }
std::wstring flag(BOOL b) { return b ? L"1" : L"0"; }

// Completions run from the message loop, as the runtime's do.
std::deque<std::function<void()>> due;
LRESULT CALLBACK runDue(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_APP) return DefWindowProcW(h, msg, wp, lp);
  // One message drains the whole queue: after two calls of later(), the first WM_APP runs both
  // functions and the second finds nothing.
  while (!due.empty()) {
    // Taken out of the queue before it runs, because f may call later() itself. What it adds is
    // run by this same loop.
    auto f = std::move(due.front());
    due.pop_front();
    f();
  }
  return 0;
}
void later(std::function<void()> f) {
  // The window is made on the first call and belongs to the thread that made it, so completions
  // run only while that thread dispatches messages.
  static HWND sink = [] {
    // The class belongs to this copy of the stand-in: tests load several, each with its own queue.
    HMODULE self = nullptr;
    // Looks up the module by an address inside it, since a null name would give the executable
    // instead. The reference count is left unchanged, so no FreeLibrary is owed.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&runDue), &self);
    WNDCLASSW wc{};
    wc.lpfnWndProc = runDue;
    wc.hInstance = self;
    wc.lpszClassName = L"fake-webview2-later";
    RegisterClassW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }();
  // Queued before the message is posted, so the message finds its work. Posting does not run the
  // function, so the caller returns to the host before any completion arrives.
  due.push_back(std::move(f));
  PostMessageW(sink, WM_APP, 0, 0);
}

// One object of each kind lives for the whole process; their counts only
// keep the COM rules.
template <class T>
HRESULT STDMETHODCALLTYPE query(T* self, REFIID iid, void** out) {
  // Answers only for IUnknown and the type's own interface. No AddRef is needed on success, as the
  // counts here do not govern any lifetime.
  if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, T::iid)) {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  *out = self;
  return S_OK;
}
template <class T>
ULONG STDMETHODCALLTYPE keep(T*) {
  // A constant count is enough: these objects are never freed, however often the host releases
  // them.
  return 1;
}

HRESULT STDMETHODCALLTYPE putWebMessages(Settings*, BOOL on) {
  record(L"webmessages " + flag(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putDevTools(Settings*, BOOL on) {
  record(L"devtools " + flag(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putContextMenus(Settings*, BOOL on) {
  record(L"contextmenus " + flag(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putScriptDialogs(Settings*, BOOL on) {
  record(L"scriptdialogs " + flag(on));
  return S_OK;
}

// The table starts zeroed and only the slots named here are filled. A host that begins to call
// another method of the interface needs an entry here first, or it calls through a null pointer.
// The other tables below are built the same way.
SettingsTable settingsTable = [] {
  SettingsTable t{};
  t.QueryInterface = query<Settings>;
  t.AddRef = t.Release = keep<Settings>;
  t.put_IsWebMessageEnabled = putWebMessages;
  t.put_AreDevToolsEnabled = putDevTools;
  t.put_AreDefaultContextMenusEnabled = putContextMenus;
  t.put_AreDefaultScriptDialogsEnabled = putScriptDialogs;
  return t;
}();
// A COM object is seen by its caller as a pointer to its function table, so this single member is
// all that the fake needs.
Settings settings{&settingsTable};

HRESULT STDMETHODCALLTYPE getSettings(WebView*, Settings** out) {
  *out = &settings;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigate(WebView*, LPCWSTR url) {
  record(std::wstring(L"navigate ") + url);
  return S_OK;
}
// Our own document: its load ends later, as the runtime's do.
HRESULT STDMETHODCALLTYPE navigateToString(WebView* v, LPCWSTR html) {
  record(std::wstring(L"html ") + html);
  // The listener is looked up when the load ends, not when it begins, so one added in between is
  // still told. It is given null for the event's arguments and must not read them.
  later([v] {
    record(L"html loaded");
    if (loadListener != nullptr) loadListener->table->Invoke(loadListener, v, nullptr);
  });
  return S_OK;
}

// Takes a reference because the host may drop its own after subscribing. The token is 8 for every
// event that goes through here, so removeMessages, which wants 7, refuses it.
template <class H>
HRESULT STDMETHODCALLTYPE listen(H*& slot, H* h, EventRegistrationToken* token) {
  h->table->AddRef(h);
  slot = h;
  token->value = 8;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE addLoads(WebView*, NavigationCompletedHandler* h, EventRegistrationToken* token) {
  return listen(loadListener, h, token);
}

HRESULT STDMETHODCALLTYPE addDialogs(WebView*, ScriptDialogOpeningHandler* h, EventRegistrationToken* token) {
  return listen(dialogListener, h, token);
}

HRESULT STDMETHODCALLTYPE addScript(WebView*, LPCWSTR script, AddScriptCompletedHandler* done) {
  record(std::wstring(L"script ") + script);
  if (done != nullptr) {
    // The reference keeps the handler alive until its completion has run, even if the caller
    // releases its own on return. Without a handler nothing is queued, and the line "script added"
    // does not appear either.
    done->table->AddRef(done);
    later([done] {
      record(L"script added");
      done->table->Invoke(done, S_OK, L"id");
      done->table->Release(done);
    });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE postJson(WebView*, LPCWSTR json) {
  record(std::wstring(L"answer ") + json);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE addMessages(WebView*, WebMessageReceivedHandler* h, EventRegistrationToken* token) {
  h->table->AddRef(h);
  pageListener = h;
  token->value = 7;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE removeMessages(WebView*, EventRegistrationToken token) {
  // Only the token given out by addMessages is accepted, and only while a listener is set. A
  // second removal therefore fails with E_INVALIDARG instead of releasing the handler twice.
  if (token.value != 7 || pageListener == nullptr) return E_INVALIDARG;
  pageListener->table->Release(pageListener);
  pageListener = nullptr;
  return S_OK;
}
WebViewTable webViewTable = [] {
  WebViewTable t{};
  t.QueryInterface = query<WebView>;
  t.AddRef = t.Release = keep<WebView>;
  t.get_Settings = getSettings;
  t.Navigate = navigate;
  t.NavigateToString = navigateToString;
  t.add_NavigationCompleted = addLoads;
  t.add_ScriptDialogOpening = addDialogs;
  t.AddScriptToExecuteOnDocumentCreated = addScript;
  t.PostWebMessageAsJson = postJson;
  t.add_WebMessageReceived = addMessages;
  t.remove_WebMessageReceived = removeMessages;
  return t;
}();
WebView webView{&webViewTable};

HRESULT STDMETHODCALLTYPE putVisible(Controller*, BOOL on) {
  record(L"visible " + flag(on));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE putBounds(Controller*, RECT r) {
  // Records the size and not the position: a rectangle from (10, 10) to (330, 210) becomes "bounds
  // 320x200".
  record(L"bounds " + std::to_wstring(r.right - r.left) + L"x" + std::to_wstring(r.bottom - r.top));
  return S_OK;
}
HRESULT STDMETHODCALLTYPE moveFocus(Controller*, MoveFocusReason) {
  record(L"focus");
  return S_OK;
}
// Succeeds without a line, so moving the window leaves the record unchanged.
HRESULT STDMETHODCALLTYPE moved(Controller*) { return S_OK; }
HRESULT STDMETHODCALLTYPE closeController(Controller*) {
  // Closing only leaves a line: listeners stay set, and completions already queued still run after
  // it.
  record(L"close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE addKeys(Controller*, AcceleratorKeyPressedHandler* h, EventRegistrationToken* token) {
  return listen(keyListener, h, token);
}

HRESULT STDMETHODCALLTYPE getWebView(Controller*, WebView** out) {
  *out = &webView;
  return S_OK;
}
ControllerTable controllerTable = [] {
  ControllerTable t{};
  t.QueryInterface = query<Controller>;
  t.AddRef = t.Release = keep<Controller>;
  t.put_IsVisible = putVisible;
  t.put_Bounds = putBounds;
  t.MoveFocus = moveFocus;
  t.add_AcceleratorKeyPressed = addKeys;
  t.NotifyParentWindowPositionChanged = moved;
  t.Close = closeController;
  t.get_CoreWebView2 = getWebView;
  return t;
}();
Controller controller{&controllerTable};

HRESULT STDMETHODCALLTYPE createController(Environment*, HWND parent, ControllerCompletedHandler* done) {
  // The parent is checked at the time of the call, so the line tells whether the window existed
  // then, not when the completion runs.
  record(std::wstring(L"controller ") + (IsWindow(parent) ? L"in a window" : L"without a window"));
  done->table->AddRef(done);
  later([done] {
    done->table->Invoke(done, S_OK, &controller);
    done->table->Release(done);
  });
  return S_OK;
}
EnvironmentTable environmentTable = [] {
  EnvironmentTable t{};
  t.QueryInterface = query<Environment>;
  t.AddRef = t.Release = keep<Environment>;
  t.CreateCoreWebView2Controller = createController;
  return t;
}();
Environment environment{&environmentTable};

// Starts that fail before any that succeeds: synchronously (the export's
// result) or later (the completion's).
int syncFailures = 0, laterFailures = 0;

// Both exports start here and share the counters. After fakeFailStarts(1, 2), the first start
// returns E_FAIL and never calls the handler, the second and third return S_OK and complete with
// E_FAIL, and the fourth gets the outcome set by fakeReset.
HRESULT startEnvironment(EnvironmentCompletedHandler* done) {
  if (syncFailures > 0) {
    --syncFailures;
    return E_FAIL;
  }
  HRESULT outcome = environmentOutcome;
  if (laterFailures > 0) {
    --laterFailures;
    outcome = E_FAIL;
  }
  // Neither keeps nor calls the handler, so the caller sees a start that was accepted and then
  // hears nothing more.
  if (outcome == E_PENDING) return S_OK;  // a first start that takes longer than anyone waits
  done->table->AddRef(done);
  later([done, outcome] {
    // The outcome was copied when the start was made, so a later reset does not change it. A
    // failed start hands over no environment.
    done->table->Invoke(done, outcome, SUCCEEDED(outcome) ? &environment : nullptr);
    done->table->Release(done);
  });
  return S_OK;
}

// What the runtime reads of the options, as it reads them: through the
// interface it asks for. "target=<version> arguments=<...> language=<...> sso=<0|1>".
std::wstring takeString(EnvironmentOptions* o, HRESULT(STDMETHODCALLTYPE* get)(EnvironmentOptions*, LPWSTR*)) {
  LPWSTR value = nullptr;
  // A failed getter or a null string is written as "(null)", which keeps it apart from an empty
  // string.
  if (FAILED(get(o, &value)) || value == nullptr) return L"(null)";
  std::wstring out = value;
  // The getter allocates the string and the caller frees it, so the text is copied out first.
  CoTaskMemFree(value);
  return out;
}
std::wstring readOptions(IUnknown* given) {
  if (given == nullptr) return L"(none)";
  EnvironmentOptions* o = nullptr;
  if (FAILED(given->QueryInterface(EnvironmentOptions::iid, reinterpret_cast<void**>(&o))) || o == nullptr) {
    return L"(not options)";
  }
  // Starts as TRUE, so a getter that writes nothing shows up as "sso=1".
  BOOL sso = TRUE;
  o->table->get_AllowSingleSignOnUsingOSPrimaryAccount(o, &sso);
  std::wstring out = L"target=" + takeString(o, o->table->get_TargetCompatibleBrowserVersion) + L" arguments=" +
                     takeString(o, o->table->get_AdditionalBrowserArguments) + L" language=" +
                     takeString(o, o->table->get_Language) + L" sso=" + flag(sso);
  // Gives back the reference that QueryInterface took.
  o->table->Release(o);
  return out;
}

// The page's message, as the runtime hands it over.
struct PageMessage {
  // Must stay the first member: the host is given a pointer to args, and messageJson casts it back
  // to the whole PageMessage.
  WebMessageReceivedEventArgs args;
  std::wstring json;
};
HRESULT STDMETHODCALLTYPE messageJson(WebMessageReceivedEventArgs* a, LPWSTR* out) {
  const std::wstring& json = reinterpret_cast<PageMessage*>(a)->json;
  // Room for the terminating null as well: "{}" has two characters and takes 6 bytes, as wchar_t
  // has two bytes on Windows. Each call allocates a new copy, which the host frees with
  // CoTaskMemFree.
  size_t bytes = (json.size() + 1) * sizeof(wchar_t);
  *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  memcpy(*out, json.c_str(), bytes);
  return S_OK;
}
WebMessageReceivedEventArgsTable argsTable = [] {
  WebMessageReceivedEventArgsTable t{};
  t.QueryInterface = query<WebMessageReceivedEventArgs>;
  t.AddRef = t.Release = keep<WebMessageReceivedEventArgs>;
  t.get_WebMessageAsJson = messageJson;
  return t;
}();

// A key pressed in the page, as the runtime hands it over.
struct KeyArgs {
  // First for the same reason as in PageMessage: keyCode and keyHandled cast the pointer back to
  // KeyArgs.
  AcceleratorKeyPressedEventArgs args;
  UINT key;
  BOOL handled;
};

HRESULT STDMETHODCALLTYPE keyKind(AcceleratorKeyPressedEventArgs*, KeyEventKind* out) {
  *out = KeyEventKind::KeyDown;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE keyCode(AcceleratorKeyPressedEventArgs* a, UINT* out) {
  *out = reinterpret_cast<KeyArgs*>(a)->key;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE keyHandled(AcceleratorKeyPressedEventArgs* a, BOOL handled) {
  // Written into the caller's KeyArgs, where fakeKey reads it once the handler has returned.
  reinterpret_cast<KeyArgs*>(a)->handled = handled;
  return S_OK;
}

AcceleratorKeyPressedEventArgsTable keyArgsTable = [] {
  AcceleratorKeyPressedEventArgsTable t{};
  t.QueryInterface = query<AcceleratorKeyPressedEventArgs>;
  t.AddRef = t.Release = keep<AcceleratorKeyPressedEventArgs>;
  t.get_KeyEventKind = keyKind;
  t.get_VirtualKey = keyCode;
  t.put_Handled = keyHandled;
  return t;
}();

// The page opens a dialog; what the host answered is kept for the test.
struct DialogArgs {
  ScriptDialogOpeningEventArgs args;
  ScriptDialogKind kind;
  std::wstring message, given, result;
  bool accepted = false;
};
struct DialogDeferral {
  Deferral deferral;
  bool completed = false;
};
// Kept outside fakeDialog because the host may take a deferral and answer long after the event
// handler has returned. The dialog methods use this object directly, so only one dialog can be
// open at a time.
DialogArgs dialogArgs{};
DialogDeferral dialogDeferral{};

LPWSTR copyText(const std::wstring& text) {
  size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
  memcpy(out, text.c_str(), bytes);
  return out;
}

HRESULT STDMETHODCALLTYPE dialogKind(ScriptDialogOpeningEventArgs*, ScriptDialogKind* out) {
  *out = dialogArgs.kind;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE dialogMessage(ScriptDialogOpeningEventArgs*, LPWSTR* out) {
  *out = copyText(dialogArgs.message);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE dialogGiven(ScriptDialogOpeningEventArgs*, LPWSTR* out) {
  *out = copyText(dialogArgs.given);
  return S_OK;
}

HRESULT STDMETHODCALLTYPE dialogAccept(ScriptDialogOpeningEventArgs*) {
  dialogArgs.accepted = true;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE dialogResult(ScriptDialogOpeningEventArgs*, LPCWSTR text) {
  dialogArgs.result = text;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE complete(Deferral*) {
  dialogDeferral.completed = true;
  return S_OK;
}

DeferralTable deferralTable = [] {
  DeferralTable t{};
  t.QueryInterface = query<Deferral>;
  t.AddRef = t.Release = keep<Deferral>;
  t.Complete = complete;
  return t;
}();

HRESULT STDMETHODCALLTYPE dialogDefer(ScriptDialogOpeningEventArgs*, Deferral** out) {
  // The table is defined after dialogDeferral, so it is filled in here. Every dialog hands out
  // this same object.
  dialogDeferral.deferral.table = &deferralTable;
  *out = &dialogDeferral.deferral;
  return S_OK;
}

ScriptDialogOpeningEventArgsTable dialogArgsTable = [] {
  ScriptDialogOpeningEventArgsTable t{};
  t.QueryInterface = query<ScriptDialogOpeningEventArgs>;
  t.AddRef = t.Release = keep<ScriptDialogOpeningEventArgs>;
  t.get_Kind = dialogKind;
  t.get_Message = dialogMessage;
  t.Accept = dialogAccept;
  t.get_DefaultText = dialogGiven;
  t.put_ResultText = dialogResult;
  t.GetDeferral = dialogDefer;
  return t;
}();

}  // namespace
}  // namespace lumaq::cmd::webview2

using namespace lumaq::cmd::webview2;

extern "C" {

// Microsoft's loader's export.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(LPCWSTR, LPCWSTR dataFolder, IUnknown*,
                                             EnvironmentCompletedHandler* done) {
  record(std::wstring(L"environment ") + (dataFolder != nullptr ? dataFolder : L"(none)"));
  return startEnvironment(done);
}

// The installed runtime's export, which the loader calls.
__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool checkRunning, int runtimeType, LPCWSTR dataFolder,
                                                IUnknown* options, EnvironmentCompletedHandler* done) {
  // With checkRunning true, type 0 and the folder C:\data, the line reads "runtime environment 1 0
  // C:\data".
  record(std::wstring(L"runtime environment ") + flag(checkRunning) + L" " + std::to_wstring(runtimeType) + L" " +
         (dataFolder != nullptr ? dataFolder : L"(none)"));
  record(L"options " + readOptions(options));
  return startEnvironment(done);
}

__declspec(dllexport) int fakeEventCount() { return static_cast<int>(events.size()); }
// The pointer leads into the record, so the caller must copy the text before another line is added
// or the record is cleared. An index out of range throws.
__declspec(dllexport) const wchar_t* fakeEvent(int i) { return events.at(static_cast<size_t>(i)).c_str(); }
// Clears the record and sets how later starts end. Listeners, the last dialog and queued
// completions carry over into what follows.
__declspec(dllexport) void fakeReset(HRESULT environmentResult) {
  events.clear();
  environmentOutcome = environmentResult;
  syncFailures = laterFailures = 0;
}
__declspec(dllexport) void fakeFailStarts(int synchronously, int later) {
  // Sets the counts rather than adding to them, so a new call replaces failures not yet used up.
  syncFailures = synchronously;
  laterFailures = later;
}
// A key goes down in the page: 1 when the host kept it from the browser, 0
// when not, -1 when nobody listens.
__declspec(dllexport) int fakeKey(UINT key) {
  if (keyListener == nullptr) return -1;
  // Lives on the stack, so the handler may use its arguments only during Invoke. It has to decide
  // about the key before it returns.
  KeyArgs k{{&keyArgsTable}, key, FALSE};
  keyListener->table->Invoke(keyListener, &controller, &k.args);
  return k.handled ? 1 : 0;
}

// The page opens a dialog of that kind (0 alert, 1 confirm, 2 prompt);
// false when nobody listens. The answer comes later: fakeDialogAnswer.
__declspec(dllexport) BOOL fakeDialog(int kind, const wchar_t* message, const wchar_t* given) {
  if (dialogListener == nullptr) return FALSE;
  // Replaces the whole dialog, so neither an accepted flag nor a text from the one before remains.
  dialogArgs = DialogArgs{{&dialogArgsTable}, static_cast<ScriptDialogKind>(kind), message, given, L"", false};
  // Cleared before the handler runs, because the host may complete the deferral inside Invoke.
  dialogDeferral.completed = false;
  dialogListener->table->Invoke(dialogListener, &webView, &dialogArgs.args);
  return TRUE;
}

// What the host answered: -1 not yet (the deferral is open), 0 declined,
// 1 accepted; the text given to a prompt.
__declspec(dllexport) int fakeDialogAnswer(const wchar_t** text) {
  *text = dialogArgs.result.c_str();
  // Only completing the deferral counts as an answer: after Accept alone the result is still -1.
  if (!dialogDeferral.completed) return -1;
  return dialogArgs.accepted ? 1 : 0;
}

// The page posts a message; false when nobody listens.
__declspec(dllexport) BOOL fakePageMessage(const wchar_t* json) {
  if (pageListener == nullptr) return FALSE;
  // Gone when this function returns, so the handler must fetch the JSON during the call.
  PageMessage m{{&argsTable}, json};
  pageListener->table->Invoke(pageListener, &webView, &m.args);
  return TRUE;
}
}
