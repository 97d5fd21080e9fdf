// The window host against the stand-in loader beside the test program.
#include <algorithm>
#include <filesystem>
#include <thread>

#include "cmd/window.h"
#include "fake.h"
#include "support/temp_dir.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.loaded()) << "the stand-in WebView2Loader.dll is not beside the test";
    fake.reset();
  }
  Fake fake{L"WebView2Loader.dll"};
  test::TempDir data{"lumaq-webview2-"};
};

TEST_F(Host, PlumbingFromStartScriptsToClose) {
  std::unique_ptr<Window> w = Window::create({data.path(), false}).value_or(nullptr);
  ASSERT_TRUE(w);
  HWND hwnd = w->handle();
  EXPECT_TRUE(IsWindowVisible(hwnd));
  wchar_t title[64] = {};
  GetWindowTextW(hwnd, title, 64);
  EXPECT_STREQ(title, L"lumaq control");
  // Whenever the window becomes active, the keyboard goes to the browser.
  size_t focused = fake.events(L"focus").size();
  SendMessageW(hwnd, WM_ACTIVATE, WA_ACTIVE, 0);
  EXPECT_EQ(fake.events(L"focus").size(), focused + 1);
  SendMessageW(hwnd, WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_EQ(fake.events(L"focus").size(), focused + 1);

  ASSERT_TRUE(w->bind("echo", [](const boost::json::array& args) -> Result<boost::json::value> {
    if (args.empty()) return nullptr;
    return args[0];
  }));
  ASSERT_TRUE(w->bind(
      "boom", [](const boost::json::array&) -> Result<boost::json::value> { return fail("it broke: \"badly\""); }));
  w->addStartScript("first();");
  w->addStartScript("second();");
  // The runtime has not yet confirmed one script: this navigation must wait for them.
  w->navigate("http://127.0.0.1:9/app/launch?key=k");

  DWORD ui = GetCurrentThreadId();
  std::vector<int> order;
  std::vector<DWORD> threads;
  Window::Poster post = w->poster();
  std::thread other([&] {
    for (int i = 1; i <= 5; ++i) {
      post([&, i] {
        order.push_back(i);
        threads.push_back(GetCurrentThreadId());
      });
    }
    post([&] {
      EXPECT_TRUE(fake.pageSays(LR"({"id":1,"name":"echo","args":[{"a":[1,"é"]},2]})"));
      EXPECT_TRUE(fake.pageSays(LR"({"id":2,"name":"boom","args":[]})"));
      EXPECT_TRUE(fake.pageSays(LR"({"id":3,"name":"nosuch","args":[]})"));
      EXPECT_TRUE(fake.pageSays(LR"({"id":4,"name":"echo","args":[]})"));
      EXPECT_TRUE(fake.pageSays(LR"("not a call")"));
      w->push("panel", boost::json::object{{"reachable", false}});
      w->close();
    });
  });
  other.join();
  w->run();  // ends once the close request has destroyed the window

  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(threads, std::vector<DWORD>(5, ui));

  auto events = fake.events();
  EXPECT_EQ(fake.events(L"environment "), (std::vector<std::wstring>{(data.path() / L"webview").wstring()}));
  EXPECT_EQ(fake.events(L"controller "), (std::vector<std::wstring>{L"in a window"}));
  EXPECT_EQ(fake.events(L"devtools "), (std::vector<std::wstring>{L"0"}));
  EXPECT_EQ(fake.events(L"contextmenus "), (std::vector<std::wstring>{L"0"}));
  EXPECT_EQ(fake.events(L"visible "), (std::vector<std::wstring>{L"1"}));

  // The channel first, then the bindings and the scripts in the order given.
  auto scripts = fake.events(L"script ");
  std::vector<std::wstring> added;  // without the runtime's confirmations
  for (const auto& s : scripts) {
    if (s != L"added") added.push_back(s);
  }
  ASSERT_EQ(added.size(), 5u);
  EXPECT_EQ(scripts.size(), 10u);
  EXPECT_NE(added[0].find(L"__lumaqCall"), std::wstring::npos);
  EXPECT_NE(added[1].find(L"window[\"echo\"]"), std::wstring::npos);
  EXPECT_NE(added[2].find(L"window[\"boom\"]"), std::wstring::npos);
  EXPECT_EQ(added[3], L"first();");
  EXPECT_EQ(added[4], L"second();");

  // Navigation reaches the browser once, after the last script is in place and after our own first
  // document has loaded, so that the window shows it until the first page is ready.
  EXPECT_EQ(fake.events(L"navigate "), (std::vector<std::wstring>{L"http://127.0.0.1:9/app/launch?key=k"}));
  int navigated = indexOf(events, L"navigate http://127.0.0.1:9/app/launch?key=k");
  EXPECT_GT(navigated, lastIndexOf(events, L"script added"));
  auto own = fake.events(L"html ");
  ASSERT_EQ(own.size(), 2u);  // the document, and its load's end
  EXPECT_NE(own[0].find(L"Connecting to the panel…"), std::wstring::npos);
  EXPECT_GT(navigated, indexOf(events, L"html loaded"));
  // The page's dialogs are ours.
  EXPECT_EQ(fake.events(L"scriptdialogs "), (std::vector<std::wstring>{L"0"}));

  EXPECT_EQ(fake.events(L"answer "), (std::vector<std::wstring>{
                                         LR"({"id":1,"result":{"a":[1,"é"]}})",
                                         LR"({"id":2,"error":"it broke: \"badly\""})",
                                         LR"({"id":3,"error":"there is no page function nosuch"})",
                                         LR"({"id":4,"result":null})",
                                         LR"({"push":{"name":"panel","value":{"reachable":false}}})",
                                     }));
  EXPECT_EQ(fake.events(L"close"), std::vector<std::wstring>{L""});

  // The window is gone: a step posted now never runs.
  bool ran = false;
  post([&] { ran = true; });
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
  EXPECT_FALSE(ran);
  w->close();  // harmless once the window is gone
}

// The runtime's own keys for reloading, history and zoom stay; finding, printing and searching go, so the
// window answers the keys the Linux window does.
TEST_F(Host, BrowserKeysKeptAndTaken) {
  std::unique_ptr<Window> w = Window::create({data.path(), false}).value_or(nullptr);
  ASSERT_TRUE(w);
  struct Case {
    UINT key;
    bool control;
    int taken;
  };
  const Case cases[] = {
      {VK_F5, false, 0},
      {'R', true, 0},
      {VK_LEFT, false, 0},
      {VK_RIGHT, false, 0},
      {VK_OEM_PLUS, true, 0},
      {VK_OEM_MINUS, true, 0},
      {'0', true, 0},
      {VK_BROWSER_BACK, false, 0},
      {'F', true, 1},
      {VK_F3, false, 1},
      {'G', true, 1},
      {'P', true, 1},
      {VK_BROWSER_SEARCH, false, 1},
      {VK_F7, false, 1},
      {'F', false, 0},
      {'P', false, 0},
  };
  BYTE keys[256] = {};
  for (const Case& c : cases) {
    keys[VK_CONTROL] = c.control ? 0x80 : 0;
    ASSERT_TRUE(SetKeyboardState(keys));
    EXPECT_EQ(fake.key(c.key), c.taken) << c.key << " control " << c.control;
  }
  keys[VK_CONTROL] = 0;
  SetKeyboardState(keys);
}

// The texts of a dialog's static controls, read from another thread as a person reads them.
std::vector<std::wstring> staticTexts(HWND box) {
  std::vector<std::wstring> out;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM lp) -> BOOL {
        wchar_t cls[32] = {}, text[256] = {};
        GetClassNameW(child, cls, 32);
        if (_wcsicmp(cls, L"Static") == 0 && GetWindowTextW(child, text, 256) > 0) {
          reinterpret_cast<std::vector<std::wstring>*>(lp)->emplace_back(text);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&out));
  return out;
}

// The page's alert, confirm and prompt open as dialogs of the program's own, titled as its window, with the
// page's text as it stands; the page gets its answer once the user has given it.
TEST_F(Host, PageDialogsAreOurOwn) {
  std::unique_ptr<Window> w = Window::create({data.path(), false}).value_or(nullptr);
  ASSERT_TRUE(w);
  struct Case {
    int kind;  // 0 alert, 1 confirm, 2 prompt
    const wchar_t* message;
    const wchar_t* given;
    UINT button;
    const wchar_t* typed;
    int answer;  // 1 accepted, 0 declined
    const wchar_t* result;
  };
  const Case cases[] = {
      {0, L"Saved & done <b>not bold</b>", L"", IDOK, nullptr, 1, L""},
      {1, L"Forget this computer? You will need a new invitation to use it again.", L"", IDCANCEL, nullptr, 0, L""},
      {1, L"Sure?", L"", IDOK, nullptr, 1, L""},
      {2, L"Your name?", L"given", IDOK, L"typed & kept", 1, L"typed & kept"},
      {2, L"Your name?", L"given", IDCANCEL, L"thrown away", 0, L""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(fake.dialog(c.kind, c.message, c.given));
    EXPECT_EQ(fake.dialogAnswer(nullptr), -1) << "answered inside the runtime's event";
    std::vector<std::wstring> texts;
    std::wstring given;
    std::thread person([&] {
      HWND box = nullptr;
      for (int i = 0; i < 400 && box == nullptr; ++i) {
        box = FindWindowW(L"#32770", L"lumaq control");
        if (box == nullptr) Sleep(10);
      }
      if (box == nullptr) return;
      texts = staticTexts(box);
      if (HWND entry = FindWindowExW(box, nullptr, L"Edit", nullptr)) {
        wchar_t text[256] = {};
        GetWindowTextW(entry, text, 256);
        given = text;
        if (c.typed != nullptr) SetWindowTextW(entry, c.typed);
      }
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(c.button, BN_CLICKED), 0);
    });
    MSG m;
    for (int i = 0; i < 1000 && fake.dialogAnswer(nullptr) == -1; ++i) {
      while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
      }
      Sleep(5);
    }
    person.join();
    std::wstring result;
    EXPECT_EQ(fake.dialogAnswer(&result), c.answer) << c.message;
    EXPECT_EQ(result, c.result) << c.message;
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.message), texts.end()) << c.message;
    EXPECT_EQ(given, c.kind == 2 ? c.given : L"") << c.message;
  }
}

TEST_F(Host, DeveloperModeOnlyWithDebug) {
  for (bool debug : {false, true}) {
    fake.reset();
    std::unique_ptr<Window> w = Window::create({data.path(), debug}).value_or(nullptr);
    ASSERT_TRUE(w);
    std::wstring want = debug ? L"1" : L"0";
    EXPECT_EQ(fake.events(L"devtools "), std::vector<std::wstring>{want}) << debug;
    EXPECT_EQ(fake.events(L"contextmenus "), std::vector<std::wstring>{want}) << debug;
    w.reset();  // destroys the window and closes the browser
    EXPECT_EQ(fake.events(L"close"), std::vector<std::wstring>{L""});
  }
}

TEST_F(Host, AnEnvironmentThatFailsGivesNoWindowAtAll) {
  fake.reset(E_ACCESSDENIED);  // say, a data folder that cannot be used
  EXPECT_EQ(Window::create({data.path(), false}), std::unexpected(Window::NoWindow::kCannotBeMade));
  EXPECT_EQ(FindWindowW(nullptr, L"lumaq control"), nullptr);
  EXPECT_TRUE(fake.events(L"controller ").empty());
}

TEST_F(Host, ClosingTheWindowBeforeTheBrowserIsReadyIsANormalEnd) {
  fake.reset(E_PENDING);  // the runtime's first start takes its time
  std::thread user([] {
    HWND shown = nullptr;
    for (int i = 0; i < 200 && shown == nullptr; ++i, Sleep(50)) shown = FindWindowW(nullptr, L"lumaq control");
    if (shown != nullptr) PostMessageW(shown, WM_CLOSE, 0, 0);
  });
  auto made = Window::create({data.path(), false});
  user.join();
  EXPECT_EQ(made, std::unexpected(Window::NoWindow::kClosed));
  EXPECT_EQ(FindWindowW(nullptr, L"lumaq control"), nullptr);
  EXPECT_TRUE(fake.events(L"controller ").empty());
}

}  // namespace
}  // namespace lumaq::cmd::webview2
