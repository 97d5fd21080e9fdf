#pragma once
// Folders made with a Unix mode (the Linux side of the desktop layer).
#include <sys/types.h>

#include <filesystem>

#include "base/error.h"

namespace lumaq::winshell {

// Creates the directory and any missing parent with the given mode; an
// existing directory is fine (its mode is left alone).
Status makeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace lumaq::winshell
