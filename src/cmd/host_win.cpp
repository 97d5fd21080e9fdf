#include <windows.h>

#include "base/log.h"
#include "cmd/data_dir.h"
#include "cmd/host.h"
#include "winshell/win_text.h"

namespace lumaq::cmd {

// Windows hands the foreground over by other means.
std::string activationToken() { return {}; }

void openLog(const std::filesystem::path& dir) { openLogFile(dir / kLogFile); }

std::string executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    // A full buffer may have cut the path short: try again with more room.
    if (n < buf.size()) return winshell::toUtf8(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = std::size(buf);
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &n)) return "";
  return winshell::toUtf8(std::wstring_view(buf, n));
}

}  // namespace lumaq::cmd
