#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/fd.h"

namespace lumaq::platform {

namespace {
std::error_code lastError() { return {errno, std::generic_category()}; }
}  // namespace

// mkdtemp makes the folder 0700.
std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix) {
  // mkdtemp overwrites the six X's in this buffer, so afterwards the string holds the folder's
  // real name.
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(pattern);
}

std::expected<bool, std::error_code> ownerOnly(const std::filesystem::path& path) {
  struct stat st {};
  // lstat judges a symbolic link itself and not its target; a link's own mode grants access to
  // all, so the answer for one is false.
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::error_code restrictToOwner(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return lastError();
  if (::fchmod(fd.get(), 0600) != 0) return lastError();
  return {};
}

std::expected<std::string, std::error_code> readFile(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(lastError());
  std::string data;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(lastError());
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

std::error_code writeFileSynced(const std::filesystem::path& file, std::string_view data, FileAccess access) {
  const mode_t mode = access == FileAccess::OwnerOnly ? 0600 : 0644;
  // With O_NOFOLLOW the open fails if the last part of the path is a symbolic link, so the link's
  // target is not truncated.
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return lastError();
  if (::fchmod(fd.get(), mode) != 0) return lastError();  // one that was there keeps its mode otherwise
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    // write may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd.get()) != 0) return lastError();
  // close can report a write error too, so it is checked. release() gives up ownership first, or
  // the destructor would close the same number again.
  if (::close(fd.release()) != 0) return lastError();
  return {};
}

// The rename is durable once the folder that holds it is synced.
std::expected<int, std::error_code> openAppend(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(lastError());
  return fd;
}

// The rename is durable once the folder that holds it is synced.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
  return {};
}

std::error_code flushFolder(const std::filesystem::path& folder) {
  // The parent path of a bare file name is empty, which stands for the current folder.
  const auto dir = folder.empty() ? std::filesystem::path(".") : folder;
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return lastError();
  if (::fsync(fd.get()) != 0) return lastError();
  return {};
}

}  // namespace lumaq::platform
