#include "winshell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "base/log.h"
#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::winshell {
namespace {

std::mutex heldMu;
std::set<std::string, std::less<>> held;  // guarded by heldMu: names this process holds

// Refusing to start for want of a lock would shut the user out for good; the log says why a second start
// may run beside this one.
bool goOnWithoutLock(const std::filesystem::path& file, std::string_view cause) {
  logf("single instance: cannot hold {}: {}; going on as the only instance", file.string(), cause);
  return true;
}

}  // namespace

std::filesystem::path lockDir() {
  if (auto run = runtimeDir()) return *run;
  if (auto data = dataHome()) return *data;
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : tmp;
}

bool SingleInstance(std::string_view name) {
  std::lock_guard lock(heldMu);
  if (held.contains(name)) return false;
  std::filesystem::path dir = lockDir();
  std::filesystem::path file = dir / (std::string(name) + ".lock");
  if (auto made = makeDirs(dir, 0700); !made) return goOnWithoutLock(file, made.error().text());
  // The descriptor is never closed: the lock lasts until the process ends.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return goOnWithoutLock(file, std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? false : goOnWithoutLock(file, std::strerror(err));
  }
  held.emplace(name);
  return true;
}

}  // namespace lumaq::winshell
