#pragma once
// Registering the app as the handler of its URL scheme for the current
// user. The texts are built by pure functions; RegisterScheme only writes
// them into the user's desktop-entry and default-application files.
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::winshell {

// "<scheme>-handler.desktop": the desktop-entry id that handles the scheme.
std::string schemeDesktopId(std::string_view scheme);

// The Exec value that starts the executable with the link as its only
// argument: the path as one double-quoted argument, then %u.
std::string schemeCommandLine(std::string_view exePath);

// The whole desktop entry: Name is the description, hidden from menus.
std::string schemeDesktopEntry(std::string_view scheme, std::string_view description, std::string_view exePath);

// The mimeapps.list text with "<mimeType>=<desktopId>" as the one default
// for the type; every other line is kept as it was.
std::string withDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId);

// Writes the desktop entry to $XDG_DATA_HOME/applications and makes it the
// default for x-scheme-handler/<scheme> in $XDG_CONFIG_HOME/mimeapps.list.
Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath);

}  // namespace lumaq::winshell
