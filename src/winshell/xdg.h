#pragma once
// The user's base directories by the XDG rules: a variable that is set to an
// absolute path wins, otherwise a fixed place under $HOME.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lumaq::winshell {

// The rule itself, over the two variables' values (nullptr for unset):
// "XDG_DATA_HOME and HOME are not set" when neither gives an absolute path.
Result<std::filesystem::path> baseDir(std::string_view var, const char* value, const char* home,
                                      std::string_view underHome);

Result<std::filesystem::path> dataHome();    // $XDG_DATA_HOME, else ~/.local/share
Result<std::filesystem::path> configHome();  // $XDG_CONFIG_HOME, else ~/.config
// The absolute entries of a colon-separated list ($PATH and its like), in
// order; a relative entry is to be ignored.
std::vector<std::filesystem::path> absoluteEntries(const char* list);

// The system's data directories in order of precedence: the absolute entries
// of the value, or /usr/local/share then /usr/share when it has none.
std::vector<std::filesystem::path> baseDirs(const char* value);
std::vector<std::filesystem::path> dataDirs();  // $XDG_DATA_DIRS

// $XDG_RUNTIME_DIR when it is set to an absolute path.
std::optional<std::filesystem::path> runtimeDir();

}  // namespace lumaq::winshell
