#pragma once
// What start-up asks of the computer it runs on; one file per platform
// answers.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::cmd {

// The data directory's log file becomes the process's log, opened for
// appending (owner-only where the file system keeps permission bits). When
// it cannot be opened the log stays on standard error, silently.
void openLog(const std::filesystem::path& dir);

// The running executable's path; empty when it cannot be found.
std::string executablePath();

// The computer's host name; empty when it cannot be read.
std::string hostName();

}  // namespace lumaq::cmd
