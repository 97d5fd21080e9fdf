#include "cmd/webview2/script_dialog.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/window.h"
#include "winshell/win_text.h"

namespace lumaq::cmd::webview2 {
namespace {

constexpr WORD kMessageId = 100, kEntryId = 101;
constexpr WORD kButton = 0x0080, kEdit = 0x0081, kStatic = 0x0082;
constexpr short kWidth = 240, kHeight = 80;

std::wstring take(LPWSTR text) {
  std::wstring out = text != nullptr ? text : L"";
  CoTaskMemFree(text);
  return out;
}

// A dialog template in memory: the box, the page's text, an entry and two
// buttons, in dialog units.
class Template {
 public:
  Template(std::wstring_view title, WORD items) {
    put(DWORD{DS_MODALFRAME | DS_CENTER | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU});
    put(DWORD{0});
    put(items);
    for (short v : {short{0}, short{0}, kWidth, kHeight}) put(v);
    put(WORD{0});  // no menu
    put(WORD{0});  // the standard class
    text(title);
    put(WORD{8});
    text(L"MS Shell Dlg");
  }
  void item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD kind, std::wstring_view title) {
    if (words_.size() % 2 != 0) words_.push_back(0);  // each item starts on a DWORD
    put(DWORD{style | WS_CHILD | WS_VISIBLE});
    put(DWORD{0});
    for (short v : {x, y, cx, cy}) put(v);
    put(id);
    put(WORD{0xFFFF});
    put(kind);
    text(title);
    put(WORD{0});  // no creation data
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_.data()); }

 private:
  template <class T>
  void put(T v) {
    static_assert(sizeof(T) % sizeof(WORD) == 0);
    const auto* p = reinterpret_cast<const WORD*>(&v);
    words_.insert(words_.end(), p, p + sizeof(T) / sizeof(WORD));
  }
  void text(std::wstring_view s) {
    for (wchar_t c : s) words_.push_back(static_cast<WORD>(c));
    words_.push_back(0);
  }
  std::vector<WORD> words_;
};

struct Prompt {
  std::wstring message;
  std::wstring text;
};

INT_PTR CALLBACK promptProc(HWND box, UINT msg, WPARAM wp, LPARAM lp) {
  auto* p = reinterpret_cast<Prompt*>(GetWindowLongPtrW(box, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(box, DWLP_USER, lp);
      p = reinterpret_cast<Prompt*>(lp);
      SetDlgItemTextW(box, kMessageId, p->message.c_str());
      SetDlgItemTextW(box, kEntryId, p->text.c_str());
      return TRUE;  // the entry, first of the focusable items, gets the focus
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) {
        HWND entry = GetDlgItem(box, kEntryId);
        std::wstring typed(static_cast<size_t>(GetWindowTextLengthW(entry)) + 1, L'\0');
        typed.resize(static_cast<size_t>(GetWindowTextW(entry, typed.data(), static_cast<int>(typed.size()))));
        p->text = std::move(typed);
        EndDialog(box, IDOK);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(box, IDCANCEL);
        return TRUE;
      }
      return FALSE;
    default:
      return FALSE;
  }
}

// The text typed, or nothing when the user cancelled.
std::optional<std::wstring> ask(HWND owner, std::wstring message, std::wstring given) {
  Template t(winshell::toWide(kWindowTitle), 4);
  // The page's text as it stands: "&" is no mnemonic here.
  t.item(SS_LEFT | SS_NOPREFIX, 7, 7, kWidth - 14, 28, kMessageId, kStatic, L"");
  t.item(ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 7, 38, kWidth - 14, 14, kEntryId, kEdit, L"");
  t.item(BS_DEFPUSHBUTTON | WS_TABSTOP, kWidth - 111, 59, 50, 14, IDOK, kButton, L"OK");
  t.item(BS_PUSHBUTTON | WS_TABSTOP, kWidth - 57, 59, 50, 14, IDCANCEL, kButton, L"Cancel");
  Prompt p{std::move(message), std::move(given)};
  INT_PTR r =
      DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.get(), owner, promptProc, reinterpret_cast<LPARAM>(&p));
  if (r != IDOK) return std::nullopt;
  return std::move(p.text);
}

}  // namespace

void answerScriptDialog(HWND owner, ScriptDialogOpeningEventArgs* args) {
  ScriptDialogKind kind = ScriptDialogKind::Alert;
  LPWSTR raw = nullptr;
  if (FAILED(args->table->get_Kind(args, &kind)) || FAILED(args->table->get_Message(args, &raw))) return;
  std::wstring message = take(raw);
  std::wstring title = winshell::toWide(kWindowTitle);
  switch (kind) {
    case ScriptDialogKind::Alert:
      MessageBoxW(owner, message.c_str(), title.c_str(), MB_OK | MB_ICONINFORMATION);
      args->table->Accept(args);
      return;
    case ScriptDialogKind::Confirm:
    case ScriptDialogKind::BeforeUnload:
      if (MessageBoxW(owner, message.c_str(), title.c_str(), MB_OKCANCEL | MB_ICONQUESTION) == IDOK) {
        args->table->Accept(args);
      }
      return;
    case ScriptDialogKind::Prompt: {
      raw = nullptr;
      std::wstring given = SUCCEEDED(args->table->get_DefaultText(args, &raw)) ? take(raw) : std::wstring();
      if (auto typed = ask(owner, std::move(message), std::move(given))) {
        args->table->put_ResultText(args, typed->c_str());
        args->table->Accept(args);
      }
      return;
    }
  }
}

}  // namespace lumaq::cmd::webview2
