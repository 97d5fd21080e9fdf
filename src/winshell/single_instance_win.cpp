#include <windows.h>

#include <string>

#include "winshell/single_instance.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {

bool SingleInstance(std::string_view name) {
  std::wstring object = L"Local\\" + toWide(name);
  // A new mutex need not clear the last error; only 183 from this call counts.
  SetLastError(ERROR_SUCCESS);
  // The handle is never closed: the lock lasts until the process ends.
  CreateMutexW(nullptr, TRUE, object.c_str());
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace lumaq::winshell
