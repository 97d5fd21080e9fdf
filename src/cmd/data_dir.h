#pragma once
#include <filesystem>

#include "base/error.h"

namespace lumaq::cmd {

// "lumaq-customer" under the user's data home ($XDG_DATA_HOME, else
// $HOME/.local/share), made owner-only with any missing parent. Without
// either variable: "XDG_DATA_HOME and HOME are not set". On Windows under
// %LOCALAPPDATA%; without it (or empty): "LOCALAPPDATA is not set".
Result<std::filesystem::path> dataDir();

}  // namespace lumaq::cmd
