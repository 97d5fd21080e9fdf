/*
 * Spells out by hand the binary layout that the window host and the WebView2 runtime share: an
 * object is a struct whose first word points to a table of functions, and a call reads
 * object->table->Method(object, ...). Some interfaces are the runtime's and we call them; the
 * handlers and the environment options are ours and the runtime calls them. Control starts at one
 * of the two creation functions at the end, which hands an Environment to a handler; that creates
 * a Controller through a second handler, and the controller gives the WebView, where scripts,
 * messages and further events are set up.
 */
#pragma once
// The few WebView2 interfaces the window host uses, declared here from
// Microsoft's published interface definitions (the SDK is not part of this
// build). Each interface is its table of methods in the published order;
// methods we never call keep their place as a bare Slot, and the index of
// every method we do call is pinned below with LUMAQ_SLOT, so a slip in a
// table fails the build instead of calling the wrong method at run time.
// Only the first, unversioned interfaces are used: every runtime has them,
// and a published interface never changes its table.
#include <windows.h>
#include <objbase.h>

#include <cstddef>

namespace lumaq::cmd::webview2 {

using Slot = void*;  // a method we never call: only its place matters
// Filled in by an add_ method and handed back, by value, to the matching remove_ method. Its size
// is part of the call's layout, so it stays one 64-bit number.
struct EventRegistrationToken {
  long long value;
};

// The tables and handlers name one another in their signatures, so the names must exist before the
// definitions. NavigationCompletedEventArgs gets no definition in this header: its handler can
// pass the pointer along but not look inside.
struct Environment;
struct Controller;
struct WebView;
struct Settings;
struct WebMessageReceivedEventArgs;
struct NavigationCompletedEventArgs;
struct ScriptDialogOpeningEventArgs;
struct AcceleratorKeyPressedEventArgs;
struct Deferral;

// COM puts these three first in every interface, so they fill slots 0 to 2 and an interface's own
// methods start at slot 3. Self makes the object an explicit, typed first argument, which takes
// the place of a C++ this pointer. The last semicolon is left to the line that uses the macro.
#define LUMAQ_UNKNOWN_SLOTS(Self)                                    \
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self*, REFIID, void**); \
  ULONG(STDMETHODCALLTYPE* AddRef)(Self*);                           \
  ULONG(STDMETHODCALLTYPE* Release)(Self*)

// Compares a byte offset with the index times the pointer size: with 8-byte pointers, index 3 must
// lie at offset 24. It proves the place alone; the compiler cannot check a parameter list against
// the runtime's, so that needs care when a method is typed.
#define LUMAQ_SLOT(Table, method, index) \
  static_assert(offsetof(Table, method) == (index) * sizeof(void*), #method " must be slot " #index)

// The callbacks we implement share one shape: IUnknown, then Invoke.
template <class Self, class A, class B>
struct HandlerTable {
  // Completion handlers get A as the outcome and B as the result; event handlers get A as the
  // sender and B as the event's arguments.
  LUMAQ_UNKNOWN_SLOTS(Self);
  HRESULT(STDMETHODCALLTYPE* Invoke)(Self*, A, B);
};

// Told how creating the environment ended. On failure the Environment pointer may be null, as when
// loader.cpp reports its second failed attempt, so look at both arguments before using it.
struct EnvironmentCompletedHandler {
  using Table = HandlerTable<EnvironmentCompletedHandler, HRESULT, Environment*>;
  // Handler's query in handler.h answers to this id and to IUnknown's, and refuses others with
  // E_NOINTERFACE. A wrong digit would make the object deny its own interface.
  static constexpr GUID iid = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
  // Must stay the first member: the runtime takes the word at the object's address for the table
  // pointer. The same holds for the other interface structs here.
  const Table* table;
};
// The second step of the start: brings the controller, from which get_CoreWebView2 then leads to
// the page.
struct ControllerCompletedHandler {
  using Table = HandlerTable<ControllerCompletedHandler, HRESULT, Controller*>;
  static constexpr GUID iid = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
  const Table* table;
};
// Runs for each message the page posts. The arguments are borrowed for the length of the call;
// keeping them longer takes a reference of one's own, as Ref::share does.
struct WebMessageReceivedHandler {
  using Table = HandlerTable<WebMessageReceivedHandler, WebView*, WebMessageReceivedEventArgs*>;
  static constexpr GUID iid = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
  const Table* table;
};
// The string is the id given to the added script. It belongs to the caller, so copy it if it has
// to outlive the call.
struct AddScriptCompletedHandler {
  using Table = HandlerTable<AddScriptCompletedHandler, HRESULT, LPCWSTR>;
  static constexpr GUID iid = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
  const Table* table;
};
struct NavigationCompletedHandler {
  using Table = HandlerTable<NavigationCompletedHandler, WebView*, NavigationCompletedEventArgs*>;
  static constexpr GUID iid = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
  const Table* table;
};
struct ScriptDialogOpeningHandler {
  using Table = HandlerTable<ScriptDialogOpeningHandler, WebView*, ScriptDialogOpeningEventArgs*>;
  static constexpr GUID iid = {0xef381bf9, 0xafa8, 0x4e37, {0x91, 0xc4, 0x8a, 0xc4, 0x85, 0x24, 0xbd, 0xfb}};
  const Table* table;
};
// The sender here is the controller, not the web view, because the event is registered on the
// controller.
struct AcceleratorKeyPressedHandler {
  using Table = HandlerTable<AcceleratorKeyPressedHandler, Controller*, AcceleratorKeyPressedEventArgs*>;
  static constexpr GUID iid = {0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
  const Table* table;
};
// Each handler is its own instance of HandlerTable, so each is pinned by itself. Invoke follows
// the three IUnknown methods, hence 3.
LUMAQ_SLOT(EnvironmentCompletedHandler::Table, Invoke, 3);
LUMAQ_SLOT(NavigationCompletedHandler::Table, Invoke, 3);
LUMAQ_SLOT(ScriptDialogOpeningHandler::Table, Invoke, 3);
LUMAQ_SLOT(AcceleratorKeyPressedHandler::Table, Invoke, 3);
LUMAQ_SLOT(ControllerCompletedHandler::Table, Invoke, 3);
LUMAQ_SLOT(WebMessageReceivedHandler::Table, Invoke, 3);
LUMAQ_SLOT(AddScriptCompletedHandler::Table, Invoke, 3);

// ICoreWebView2Environment
struct EnvironmentTable {
  LUMAQ_UNKNOWN_SLOTS(Environment);
  // Asynchronous: the returned HRESULT says only whether the work was started, and the controller
  // or the failure arrives in the handler.
  HRESULT(STDMETHODCALLTYPE* CreateCoreWebView2Controller)(Environment*, HWND, ControllerCompletedHandler*);
  Slot CreateWebResourceResponse, get_BrowserVersionString, add_NewBrowserVersionAvailable,
      remove_NewBrowserVersionAvailable;
};
struct Environment {
  static constexpr GUID iid = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
  const EnvironmentTable* table;
};
LUMAQ_SLOT(EnvironmentTable, Release, 2);
LUMAQ_SLOT(EnvironmentTable, CreateCoreWebView2Controller, 3);
// The whole table is declared, so its size can be checked too: 3 from IUnknown, 1 typed method and
// 4 bare slots make 8. This catches a slot dropped after the last pinned method.
static_assert(sizeof(EnvironmentTable) == 8 * sizeof(void*));

// COREWEBVIEW2_MOVE_FOCUS_REASON
enum class MoveFocusReason : int { Programmatic = 0 };

// ICoreWebView2Controller
struct ControllerTable {
  LUMAQ_UNKNOWN_SLOTS(Controller);
  Slot get_IsVisible;
  HRESULT(STDMETHODCALLTYPE* put_IsVisible)(Controller*, BOOL);
  Slot get_Bounds;
  // The RECT is passed by value, as the interface defines it. Turning it into a pointer in the
  // signature would still pass the slot check, but is not the declared call.
  HRESULT(STDMETHODCALLTYPE* put_Bounds)(Controller*, RECT);
  Slot get_ZoomFactor, put_ZoomFactor, add_ZoomFactorChanged, remove_ZoomFactorChanged, SetBoundsAndZoomFactor;
  HRESULT(STDMETHODCALLTYPE* MoveFocus)(Controller*, MoveFocusReason);
  Slot add_MoveFocusRequested, remove_MoveFocusRequested, add_GotFocus, remove_GotFocus, add_LostFocus,
      remove_LostFocus;
  // Raised before the browser acts on the key, which gives the handler time to claim it with
  // put_Handled.
  HRESULT(STDMETHODCALLTYPE* add_AcceleratorKeyPressed)
  (Controller*, AcceleratorKeyPressedHandler*, EventRegistrationToken*);
  Slot remove_AcceleratorKeyPressed, get_ParentWindow, put_ParentWindow;
  HRESULT(STDMETHODCALLTYPE* NotifyParentWindowPositionChanged)(Controller*);
  HRESULT(STDMETHODCALLTYPE* Close)(Controller*);
  // The pointer given out carries a reference that the caller must release; Ref::out in handler.h
  // receives it in that form.
  HRESULT(STDMETHODCALLTYPE* get_CoreWebView2)(Controller*, WebView**);
};
struct Controller {
  static constexpr GUID iid = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
  const ControllerTable* table;
};
// Counted from IUnknown: get_IsVisible is 3, so put_IsVisible is 4, get_Bounds 5 and put_Bounds 6.
// The five zoom slots, 7 to 11, then bring MoveFocus to 12.
LUMAQ_SLOT(ControllerTable, put_IsVisible, 4);
LUMAQ_SLOT(ControllerTable, put_Bounds, 6);
LUMAQ_SLOT(ControllerTable, MoveFocus, 12);
LUMAQ_SLOT(ControllerTable, add_AcceleratorKeyPressed, 19);
LUMAQ_SLOT(ControllerTable, NotifyParentWindowPositionChanged, 23);
LUMAQ_SLOT(ControllerTable, Close, 24);
LUMAQ_SLOT(ControllerTable, get_CoreWebView2, 25);
static_assert(sizeof(ControllerTable) == 26 * sizeof(void*));

// ICoreWebView2Settings
struct SettingsTable {
  // This table stops at the last method we call, so no size check follows it, and its sizeof must
  // not be taken for the size of the runtime's table.
  LUMAQ_UNKNOWN_SLOTS(Settings);
  Slot get_IsScriptEnabled, put_IsScriptEnabled, get_IsWebMessageEnabled;
  // Messages in both directions depend on this setting: PostWebMessageAsJson as well as the
  // WebMessageReceived event.
  HRESULT(STDMETHODCALLTYPE* put_IsWebMessageEnabled)(Settings*, BOOL);
  Slot get_AreDefaultScriptDialogsEnabled;
  // The ScriptDialogOpening event is raised only while the default dialogs are turned off, so a
  // handler for it needs FALSE here.
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultScriptDialogsEnabled)(Settings*, BOOL);
  Slot get_IsStatusBarEnabled, put_IsStatusBarEnabled, get_AreDevToolsEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDevToolsEnabled)(Settings*, BOOL);
  Slot get_AreDefaultContextMenusEnabled;
  HRESULT(STDMETHODCALLTYPE* put_AreDefaultContextMenusEnabled)(Settings*, BOOL);
};
struct Settings {
  static constexpr GUID iid = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
  const SettingsTable* table;
};
LUMAQ_SLOT(SettingsTable, put_IsWebMessageEnabled, 6);
LUMAQ_SLOT(SettingsTable, put_AreDefaultScriptDialogsEnabled, 8);
LUMAQ_SLOT(SettingsTable, put_AreDevToolsEnabled, 12);
LUMAQ_SLOT(SettingsTable, put_AreDefaultContextMenusEnabled, 14);

// ICoreWebView2, up to the last method we call (the table goes on beyond it).
struct WebViewTable {
  LUMAQ_UNKNOWN_SLOTS(WebView);
  // Gives out a reference of its own, to be released apart from the web view's.
  HRESULT(STDMETHODCALLTYPE* get_Settings)(WebView*, Settings**);
  Slot get_Source;
  HRESULT(STDMETHODCALLTYPE* Navigate)(WebView*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* NavigateToString)(WebView*, LPCWSTR);
  // Eight slots, 7 to 14, that put add_NavigationCompleted at 15.
  Slot add_NavigationStarting, remove_NavigationStarting, add_ContentLoading, remove_ContentLoading, add_SourceChanged,
      remove_SourceChanged, add_HistoryChanged, remove_HistoryChanged;
  HRESULT(STDMETHODCALLTYPE* add_NavigationCompleted)(WebView*, NavigationCompletedHandler*, EventRegistrationToken*);
  Slot remove_NavigationCompleted, add_FrameNavigationStarting, remove_FrameNavigationStarting,
      add_FrameNavigationCompleted, remove_FrameNavigationCompleted;
  HRESULT(STDMETHODCALLTYPE* add_ScriptDialogOpening)(WebView*, ScriptDialogOpeningHandler*, EventRegistrationToken*);
  Slot remove_ScriptDialogOpening, add_PermissionRequested, remove_PermissionRequested, add_ProcessFailed,
      remove_ProcessFailed;
  // The script runs in documents created after it was added, not in the one already shown. Adding
  // is asynchronous, so a page that needs it should be loaded once the handler has reported
  // success.
  HRESULT(STDMETHODCALLTYPE* AddScriptToExecuteOnDocumentCreated)(WebView*, LPCWSTR, AddScriptCompletedHandler*);
  Slot RemoveScriptToExecuteOnDocumentCreated, ExecuteScript, CapturePreview, Reload;
  HRESULT(STDMETHODCALLTYPE* PostWebMessageAsJson)(WebView*, LPCWSTR);
  Slot PostWebMessageAsString;
  HRESULT(STDMETHODCALLTYPE* add_WebMessageReceived)(WebView*, WebMessageReceivedHandler*, EventRegistrationToken*);
  // The one remove_ method typed here; it takes the token that add_WebMessageReceived filled in.
  HRESULT(STDMETHODCALLTYPE* remove_WebMessageReceived)(WebView*, EventRegistrationToken);
};
struct WebView {
  static constexpr GUID iid = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
  const WebViewTable* table;
};
// With no size check for this table, these pins are its only guard: a typed method added later
// needs its own line.
LUMAQ_SLOT(WebViewTable, get_Settings, 3);
LUMAQ_SLOT(WebViewTable, Navigate, 5);
LUMAQ_SLOT(WebViewTable, NavigateToString, 6);
LUMAQ_SLOT(WebViewTable, add_NavigationCompleted, 15);
LUMAQ_SLOT(WebViewTable, add_ScriptDialogOpening, 21);
LUMAQ_SLOT(WebViewTable, AddScriptToExecuteOnDocumentCreated, 27);
LUMAQ_SLOT(WebViewTable, PostWebMessageAsJson, 32);
LUMAQ_SLOT(WebViewTable, add_WebMessageReceived, 34);
LUMAQ_SLOT(WebViewTable, remove_WebMessageReceived, 35);

// ICoreWebView2WebMessageReceivedEventArgs
struct WebMessageReceivedEventArgsTable {
  LUMAQ_UNKNOWN_SLOTS(WebMessageReceivedEventArgs);
  Slot get_Source;
  // The text is the caller's, to be freed with CoTaskMemFree.
  HRESULT(STDMETHODCALLTYPE* get_WebMessageAsJson)(WebMessageReceivedEventArgs*, LPWSTR*);
  // Not called, but kept after the last typed method so that the size check below can count all
  // six slots.
  Slot TryGetWebMessageAsString;
};
struct WebMessageReceivedEventArgs {
  static constexpr GUID iid = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
  const WebMessageReceivedEventArgsTable* table;
};
LUMAQ_SLOT(WebMessageReceivedEventArgsTable, get_WebMessageAsJson, 4);
static_assert(sizeof(WebMessageReceivedEventArgsTable) == 6 * sizeof(void*));

// ICoreWebView2EnvironmentOptions: implemented by us and handed to the
// runtime when it is reached without Microsoft's loader, as the loader does.
struct EnvironmentOptions;
// Here the runtime is the caller and may use any entry, so none is a bare Slot: each needs a real
// function behind it. By COM's rule, a text returned through LPWSTR* is allocated with
// CoTaskMemAlloc and freed by the receiver.
struct EnvironmentOptionsTable {
  LUMAQ_UNKNOWN_SLOTS(EnvironmentOptions);
  HRESULT(STDMETHODCALLTYPE* get_AdditionalBrowserArguments)(EnvironmentOptions*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* put_AdditionalBrowserArguments)(EnvironmentOptions*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* get_Language)(EnvironmentOptions*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* put_Language)(EnvironmentOptions*, LPCWSTR);
  HRESULT(STDMETHODCALLTYPE* get_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPWSTR*);
  HRESULT(STDMETHODCALLTYPE* put_TargetCompatibleBrowserVersion)(EnvironmentOptions*, LPCWSTR);
  // BOOL is a four-byte integer; a one-byte bool behind this pointer would leave part of the
  // caller's variable unset.
  HRESULT(STDMETHODCALLTYPE* get_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL*);
  HRESULT(STDMETHODCALLTYPE* put_AllowSingleSignOnUsingOSPrimaryAccount)(EnvironmentOptions*, BOOL);
};
// loader.cpp casts a pointer to this struct to IUnknown*. That works because the table pointer
// comes first and the table opens with IUnknown's three methods.
struct EnvironmentOptions {
  static constexpr GUID iid = {0x2fde08a8, 0x1e9a, 0x4766, {0x8c, 0x05, 0x95, 0xa9, 0xce, 0xb9, 0xd1, 0xc5}};
  const EnvironmentOptionsTable* table;
};
LUMAQ_SLOT(EnvironmentOptionsTable, get_AdditionalBrowserArguments, 3);
LUMAQ_SLOT(EnvironmentOptionsTable, put_AdditionalBrowserArguments, 4);
LUMAQ_SLOT(EnvironmentOptionsTable, get_Language, 5);
LUMAQ_SLOT(EnvironmentOptionsTable, put_Language, 6);
LUMAQ_SLOT(EnvironmentOptionsTable, get_TargetCompatibleBrowserVersion, 7);
LUMAQ_SLOT(EnvironmentOptionsTable, put_TargetCompatibleBrowserVersion, 8);
LUMAQ_SLOT(EnvironmentOptionsTable, get_AllowSingleSignOnUsingOSPrimaryAccount, 9);
LUMAQ_SLOT(EnvironmentOptionsTable, put_AllowSingleSignOnUsingOSPrimaryAccount, 10);
static_assert(sizeof(EnvironmentOptionsTable) == 11 * sizeof(void*));

// COREWEBVIEW2_SCRIPT_DIALOG_KIND
enum class ScriptDialogKind : int { Alert = 0, Confirm = 1, Prompt = 2, BeforeUnload = 3 };

// ICoreWebView2ScriptDialogOpeningEventArgs. Texts we get are ours to free
// with CoTaskMemFree.
struct ScriptDialogOpeningEventArgsTable {
  LUMAQ_UNKNOWN_SLOTS(ScriptDialogOpeningEventArgs);
  Slot get_Uri;
  HRESULT(STDMETHODCALLTYPE* get_Kind)(ScriptDialogOpeningEventArgs*, ScriptDialogKind*);
  HRESULT(STDMETHODCALLTYPE* get_Message)(ScriptDialogOpeningEventArgs*, LPWSTR*);
  // A dialog that is not accepted counts as cancelled: confirm gives the page false and prompt
  // gives it null.
  HRESULT(STDMETHODCALLTYPE* Accept)(ScriptDialogOpeningEventArgs*);
  HRESULT(STDMETHODCALLTYPE* get_DefaultText)(ScriptDialogOpeningEventArgs*, LPWSTR*);
  Slot get_ResultText;
  // Matters for a prompt: the text its script receives, once the dialog is accepted.
  HRESULT(STDMETHODCALLTYPE* put_ResultText)(ScriptDialogOpeningEventArgs*, LPCWSTR);
  // Lets the handler return before the user has answered. The arguments are then still needed for
  // the answer, so hold a reference to them until Complete.
  HRESULT(STDMETHODCALLTYPE* GetDeferral)(ScriptDialogOpeningEventArgs*, Deferral**);
};
struct ScriptDialogOpeningEventArgs {
  static constexpr GUID iid = {0x7390bb70, 0xabe0, 0x4843, {0x95, 0x29, 0xf1, 0x43, 0xb3, 0x1b, 0x03, 0xd6}};
  const ScriptDialogOpeningEventArgsTable* table;
};
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, get_Kind, 4);
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, get_Message, 5);
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, Accept, 6);
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, get_DefaultText, 7);
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, put_ResultText, 9);
LUMAQ_SLOT(ScriptDialogOpeningEventArgsTable, GetDeferral, 10);
static_assert(sizeof(ScriptDialogOpeningEventArgsTable) == 11 * sizeof(void*));

// ICoreWebView2Deferral: the event's outcome is given later, by Complete.
struct DeferralTable {
  LUMAQ_UNKNOWN_SLOTS(Deferral);
  // The page's script stays blocked until this is called, so every path that took a deferral must
  // reach it, a cancelled dialog included.
  HRESULT(STDMETHODCALLTYPE* Complete)(Deferral*);
};
struct Deferral {
  static constexpr GUID iid = {0xc10e7f7b, 0xb585, 0x46f0, {0xa6, 0x23, 0x8b, 0xef, 0xbf, 0x3e, 0x4e, 0xe0}};
  const DeferralTable* table;
};
LUMAQ_SLOT(DeferralTable, Complete, 3);
static_assert(sizeof(DeferralTable) == 4 * sizeof(void*));

// COREWEBVIEW2_KEY_EVENT_KIND
enum class KeyEventKind : int { KeyDown = 0, KeyUp = 1, SystemKeyDown = 2, SystemKeyUp = 3 };

// ICoreWebView2AcceleratorKeyPressedEventArgs
struct AcceleratorKeyPressedEventArgsTable {
  LUMAQ_UNKNOWN_SLOTS(AcceleratorKeyPressedEventArgs);
  // Releases of keys are reported as well as presses, so a handler that acts on a press has to
  // tell them apart.
  HRESULT(STDMETHODCALLTYPE* get_KeyEventKind)(AcceleratorKeyPressedEventArgs*, KeyEventKind*);
  HRESULT(STDMETHODCALLTYPE* get_VirtualKey)(AcceleratorKeyPressedEventArgs*, UINT*);
  Slot get_KeyEventLParam, get_PhysicalKeyStatus, get_Handled;
  // TRUE keeps the browser from acting on the key. It has to be set before the handler returns.
  HRESULT(STDMETHODCALLTYPE* put_Handled)(AcceleratorKeyPressedEventArgs*, BOOL);
};
struct AcceleratorKeyPressedEventArgs {
  static constexpr GUID iid = {0x9f760f8a, 0xfb79, 0x42be, {0x99, 0x90, 0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7}};
  const AcceleratorKeyPressedEventArgsTable* table;
};
// IUnknown ends at 2, so the two typed getters are 3 and 4; the three bare slots, 5 to 7, leave 8
// for put_Handled.
LUMAQ_SLOT(AcceleratorKeyPressedEventArgsTable, get_KeyEventKind, 3);
LUMAQ_SLOT(AcceleratorKeyPressedEventArgsTable, get_VirtualKey, 4);
LUMAQ_SLOT(AcceleratorKeyPressedEventArgsTable, put_Handled, 8);
static_assert(sizeof(AcceleratorKeyPressedEventArgsTable) == 9 * sizeof(void*));

#undef LUMAQ_SLOT
#undef LUMAQ_UNKNOWN_SLOTS

// CreateCoreWebView2EnvironmentWithOptions, the loader's export.
using CreateEnvironmentWithOptions = HRESULT(STDMETHODCALLTYPE*)(LPCWSTR browserFolder, LPCWSTR userDataFolder,
                                                                 IUnknown* options,
                                                                 EnvironmentCompletedHandler* handler);
// The runtime's own export that the loader calls: whether to join a running
// browser of the same data folder, the kind of runtime (0: installed, 1: a
// fixed-version folder), the data folder, options and handler.
using CreateEnvironmentInternal = HRESULT(STDMETHODCALLTYPE*)(bool checkRunningInstance, int runtimeType,
                                                              LPCWSTR userDataFolder, IUnknown* options,
                                                              EnvironmentCompletedHandler* handler);

}  // namespace lumaq::cmd::webview2
