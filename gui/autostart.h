#pragma once
// "Connect when I log in": an entry that the desktop session runs at every log-in, which starts the
// panel with kAtLogin. Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart); macOS: a LaunchAgent, ~/Library/LaunchAgents. The entry is the whole
// record of the choice: ticked means the file is there.
#include <string>

#include "base/error.h"

namespace autostart {

// The argument the entry starts the panel with: hidden in the tray, and connect.
inline constexpr char kAtLogin[] = "--at-login";

// Where this user's entry is.
std::string entryPath();

// The entry for `program` in the platform's format; an error for a path the format cannot carry.
Result<std::string> entryText(const std::string& program);
Result<std::string> desktopEntry(const std::string& program);
std::string launchAgent(const std::string& program);

// `program` as one argument of a desktop entry's Exec key, escaped for the key's string value too.
Result<std::string> execArgument(const std::string& program);

bool enabled();
// Writes the entry (mode 0644, atomically) for `program`, or removes it.
Status enable(const std::string& program);
Status disable();

}  // namespace autostart
