#pragma once
// Registering the app as the handler of its URL scheme for the current
// user. The texts are built by pure functions; RegisterScheme only writes
// them into the user's desktop-entry and default-application files.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lumaq::winshell {

// "<scheme>-handler.desktop": the desktop-entry id that handles the scheme.
std::string schemeDesktopId(std::string_view scheme);

// The Exec value that starts the executable with the link as its only
// argument: the path as one argument, in double quotes only when it holds a
// character that the Desktop Entry rules reserve, then %u.
std::string schemeCommandLine(std::string_view exePath);

// The whole desktop entry: Name is the description, hidden from menus;
// TryExec names the executable, so that openers pass over the entry once the
// program is gone.
std::string schemeDesktopEntry(std::string_view scheme, std::string_view description, std::string_view exePath);

// The mimeapps.list text with "<mimeType>=<desktopId>" as the one default
// for the type; the other groups, keys, values and comments are kept. An
// error when the text is no key file.
Result<std::string> withDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId);

// The mimeapps.list text with desktopId taken out of the defaults for the
// type; a default left with no entry goes, the rest is kept. The text as it
// was when no default names desktopId; an error when it is no key file.
Result<std::string> withoutDefaultApp(std::string_view mimeapps, std::string_view mimeType, std::string_view desktopId);

// The program that a desktop entry starts for the scheme: the first word of
// its Exec with the value's escapes, the quotes and "%%" undone, when its
// MimeType lists x-scheme-handler/<scheme>; otherwise, and when the entry is
// no key file, nothing.
std::optional<std::string> entryProgram(std::string_view entry, std::string_view scheme);

// Writes the desktop entry to $XDG_DATA_HOME/applications and makes it the
// default for x-scheme-handler/<scheme> in $XDG_CONFIG_HOME/mimeapps.list.
// When the program's launcher ("<file name of exePath>.desktop") is installed
// in a system data directory, handles the scheme and starts a program that is
// there, the launcher is the handler: the user's entry and default are
// removed instead of written, so that links go to the installed copy and not
// to whichever copy ran last, and the package's removal leaves no handler
// behind. A mimeapps.list that is no key file is an error, and nothing is
// written.
Status RegisterScheme(std::string_view scheme, std::string_view description, std::string_view exePath);

}  // namespace lumaq::winshell
