/*
 * Reads files whole and replaces them through a companion file, turning platform error codes into
 * errors that name the failed step and the path.
 */
#include "base/files.h"

#include "base/log.h"
#include "platform/path.h"

namespace lumaq {

Result<std::string> readWholeFile(const std::filesystem::path& file) {
  auto data = platform::readFile(file);
  if (!data) return fail(wrap("read " + platform::utf8Of(file), sysError(data.error())));
  return std::move(*data);
}

Status writeFileAtomic(const std::filesystem::path& file, std::string_view data, FileAccess access) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  Status s;
  // The data has to be on the disk before the rename, or a power cut could leave the final name on
  // incomplete content.
  if (auto ec = platform::writeFileSynced(tmp, data, access)) {
    s = fail(wrap("write " + platform::utf8Of(tmp), sysError(ec)));
  } else if (auto ec = platform::replaceFile(tmp, file)) {
    s = fail(wrap("rename " + platform::utf8Of(tmp) + " " + platform::utf8Of(file), sysError(ec)));
  }
  if (!s) {
    // A failed removal is dropped, so the caller still gets the write or rename error.
    std::error_code ignored;
    std::filesystem::remove(tmp, ignored);
    return s;
  }
  const auto folder = file.parent_path();
  if (auto ec = platform::flushFolder(folder)) {
    logf("{}: written but not flushed to the disk: {}", platform::utf8Of(file),
         wrap("flush " + platform::utf8Of(folder), sysError(ec)).text());
  }
  return {};
}

}  // namespace lumaq
