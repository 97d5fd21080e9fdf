#pragma once
// One instance per user. Windows: the named mutex "Local\<name>" in the
// user's session. Linux: an exclusive flock on "<name>.lock" in the user's
// runtime directory. Either is held until the process ends.
#include <filesystem>
#include <string_view>

namespace lumaq::winshell {

// True when this process is the first holder of the name. Asking again in
// the same process gives false, as the lock is already taken (by us). A lock
// that cannot be set up at all gives true, and a log line with the cause: the
// caller goes on as the first.
bool SingleInstance(std::string_view name);

#ifndef _WIN32
// Where the lock files live: $XDG_RUNTIME_DIR, else the user's data home,
// else the system's temporary folder.
std::filesystem::path lockDir();
#endif

}  // namespace lumaq::winshell
