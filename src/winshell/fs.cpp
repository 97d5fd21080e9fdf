/*
 * Makes a folder path from the top down, one mkdir per prefix.
 */
#include "winshell/fs.h"

#include <sys/stat.h>

#include <cerrno>

namespace lumaq::winshell {

Status makeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) == 0 || errno == EEXIST) continue;
    return fail(wrap(at.string(), sysError(errno)));
  }
  // EEXIST also comes back for a plain file, so the full path must still prove to be a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(wrap(dir.string(), sysError(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(wrap(dir.string(), sysError(ENOTDIR)));
  return {};
}

}  // namespace lumaq::winshell
