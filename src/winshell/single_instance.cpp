/*
 * Claims a name with a non-blocking flock on a file in lockDir and remembers it in a process-wide
 * set. The set is asked first, under the mutex, so a repeated call in this process is refused
 * without opening the file again.
 */
#include "winshell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>

#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::winshell {
namespace {

std::mutex heldMu;
std::set<std::string, std::less<>> held;  // guarded by heldMu: names this process holds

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
  if (!makeDirs(dir, 0700)) return true;
  std::filesystem::path file = dir / (std::string(name) + ".lock");
  // The descriptor is never closed: the lock lasts until the process ends.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno. Another flock failure does not prove a second
    // holder, so the caller goes on as first.
    bool taken = errno == EWOULDBLOCK;
    ::close(fd);
    return !taken;
  }
  held.emplace(name);
  return true;
}

}  // namespace lumaq::winshell
