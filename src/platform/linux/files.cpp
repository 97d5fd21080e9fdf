#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace lumaq::platform {

// mkdtemp makes the folder 0700.
std::expected<std::filesystem::path, std::error_code> makeOwnerOnlyDir(const std::filesystem::path& parent,
                                                                       std::string_view prefix) {
  std::string pattern = (parent / prefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::error_code(errno, std::generic_category()));
  return std::filesystem::path(pattern);
}

std::expected<bool, std::error_code> ownerOnly(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

}  // namespace lumaq::platform
