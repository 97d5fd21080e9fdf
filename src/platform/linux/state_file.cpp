/*
 * Loads a state file whole and replaces it so that a crash leaves either the old content or the
 * new. The replacement is written to a temporary file beside the target, synced, renamed over it,
 * and then the directory is synced. Failures carry the step and path along with the errno.
 */
#include "platform/state_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace lumaq::platform {
namespace {

std::unexpected<FileError> failed(std::string what) {
  return std::unexpected(FileError{std::move(what), std::error_code(errno, std::generic_category())});
}

// Closes the descriptor when the scope ends, unless it was closed (and checked) before.
struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

// Makes a rename in the directory durable.
std::expected<void, FileError> syncDir(const std::string& dir) {
  Closer d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0) return failed("open " + dir);
  if (::fsync(d.fd) != 0) return failed("sync " + dir);
  return {};
}

}  // namespace

std::expected<std::string, FileError> readStateFile(const std::filesystem::path& file) {
  const std::string path = file.string();
  Closer f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return failed("open " + path);
  std::string data;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(f.fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read " + path);
    if (n == 0) return data;
    data.append(chunk, static_cast<size_t>(n));
  }
}

std::expected<void, FileError> replaceStateFile(const std::filesystem::path& file, std::span<const uint8_t> data) {
  const std::string path = file.string();
  // In the same directory, so the rename stays within one file system, as an atomic replacement
  // requires.
  const std::string tmp = path + ".tmp";
  Closer f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
  if (f.fd < 0) return failed("open " + tmp);
  while (!data.empty()) {
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("write " + tmp);
    data = data.subspan(static_cast<size_t>(n));
  }
  // Data has to reach the disk before the rename; otherwise a crash could leave the final name on
  // an incomplete file.
  if (::fsync(f.fd) != 0) return failed("sync " + tmp);
  // The exchange leaves -1 behind, so Closer does not close the number a second time.
  if (::close(std::exchange(f.fd, -1)) != 0) return failed("close " + tmp);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed("rename " + tmp + " " + path);
  return syncDir(file.parent_path().string());
}

}  // namespace lumaq::platform
