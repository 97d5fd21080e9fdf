#include "winshell/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"

namespace lumaq::winshell {
namespace {

Status writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError(errno));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status writeOwnerOnly(const std::filesystem::path& file, std::string_view content) {
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(wrap(file.string(), sysError(errno)));
  if (::fchmod(fd.get(), 0600) != 0) return fail(wrap(file.string(), sysError(errno)));
  if (auto s = writeAll(fd.get(), content); !s) return fail(wrap(file.string(), s.error()));
  return {};
}

Status makeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(wrap(at.string(), sysError(errno)));
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return fail(wrap(dir.string(), sysError(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(wrap(dir.string(), sysError(ENOTDIR)));
  return {};
}

Status writeFileAtomic(const std::filesystem::path& file, std::string_view content, mode_t mode) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(wrap(tmp.string(), sysError(errno)));
  Status s = writeAll(fd.get(), content);
  if (s && ::fchmod(fd.get(), mode) != 0) s = fail(sysError(errno));
  if (s && ::fsync(fd.get()) != 0) s = fail(sysError(errno));
  fd.reset();
  if (s && ::rename(tmp.c_str(), file.c_str()) != 0) s = fail(sysError(errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return fail(wrap(file.string(), s.error()));
  }
  return {};
}

Result<std::string> readFile(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(wrap(file.string(), sysError(errno)));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(wrap(file.string(), sysError(errno)));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace lumaq::winshell
