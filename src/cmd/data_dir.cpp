/*
 * Works out the user's data directory and, in dataDir, creates it; a failure at either step comes
 * back as the error.
 */
#include "cmd/data_dir.h"

#include "winshell/fs.h"
#include "winshell/xdg.h"

namespace lumaq::cmd {

Result<std::filesystem::path> dataDirPath() {
  auto home = winshell::dataHome();
  if (!home) return fail(home.error());
  return *home / kDataDirName;
}

Result<std::filesystem::path> dataDir() {
  auto dir = dataDirPath();
  if (!dir) return dir;
  if (auto s = winshell::makeDirs(*dir, 0700); !s) return fail(s.error());
  return dir;
}

}  // namespace lumaq::cmd
