#include <windows.h>

#include <string>

#include "base/log.h"
#include "winshell/single_instance.h"
#include "winshell/win_text.h"

namespace lumaq::winshell {

bool SingleInstance(std::string_view name) {
  std::wstring object = L"Local\\" + toWide(name);
  // A new mutex need not clear the last error; only 183 from this call counts.
  SetLastError(ERROR_SUCCESS);
  // The handle is never closed: the lock lasts until the process ends.
  if (CreateMutexW(nullptr, TRUE, object.c_str()) == nullptr) {
    // Refusing to start for want of a lock would shut the user out for good; the log says why a second start
    // may run beside this one.
    logf("single instance: cannot hold the mutex {}: {}; going on as the only instance", toUtf8(object),
         winError(GetLastError()).text());
    return true;
  }
  return GetLastError() != ERROR_ALREADY_EXISTS;
}

}  // namespace lumaq::winshell
