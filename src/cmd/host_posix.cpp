#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/log.h"
#include "cmd/data_dir.h"
#include "cmd/host.h"

namespace lumaq::cmd {

void openLog(const std::filesystem::path& dir) { openLogFile(dir / kLogFile); }

std::string executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminator, so its count sets the length; a full buffer may hold a cut path
  // and counts as a failure.
  return n > 0 && static_cast<size_t>(n) < sizeof buf ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  return ::gethostname(buf, sizeof buf - 1) == 0 ? std::string(buf) : "";
}

std::string activationToken() {
  for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
    const char* value = ::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

}  // namespace lumaq::cmd
