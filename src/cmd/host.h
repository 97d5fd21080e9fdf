#pragma once
// What start-up asks of the computer it runs on; one file per platform
// answers.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::cmd {

// The data directory's log file becomes the process's log, opened for
// appending (owner-only where the file system keeps permission bits) and
// bounded in size. When it cannot be opened the log stays on standard
// error, silently.
void openLog(const std::filesystem::path& dir);

// The running executable's path; empty when it cannot be found.
std::string executablePath();

// The computer's host name; empty when it cannot be read.
std::string hostName();

// The token with which the desktop started this process so that the window
// it asks for may take the focus (XDG_ACTIVATION_TOKEN on Wayland, else
// DESKTOP_STARTUP_ID); empty when there is none (always on Windows).
std::string activationToken();

}  // namespace lumaq::cmd
