#include <windows.h>
#include <shellapi.h>

#include "winshell/open_external.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {

Status OpenExternal(std::string_view link) {
  auto url = externalURL(link);
  if (!url) return fail(url.error());
  SetLastError(ERROR_SUCCESS);
  auto r =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", toWide(*url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  // The shell's own small code stands in when it left no error behind.
  DWORD err = GetLastError();
  return fail(winError(err != ERROR_SUCCESS ? err : static_cast<DWORD>(r)));
}

}  // namespace lumaq::winshell
