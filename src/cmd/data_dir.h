#pragma once
#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace lumaq::cmd {

inline constexpr std::string_view kDataDirName = "lumaq-customer";
inline constexpr std::string_view kLogFile = "lumaq-customer.log";

// Where the data directory is for this user, without making it.
Result<std::filesystem::path> dataDirPath();

// "lumaq-customer" under the user's data home ($XDG_DATA_HOME, else
// $HOME/.local/share), made owner-only with any missing parent. Without
// either variable: "XDG_DATA_HOME and HOME are not set". On Windows under
// %LOCALAPPDATA%; without it (or empty): "LOCALAPPDATA is not set".
Result<std::filesystem::path> dataDir();

}  // namespace lumaq::cmd
