#pragma once
// The launchd property lists this product writes (the service's LaunchDaemon, the panel's
// LaunchAgent): one job each, a label, the program and its arguments, then keys of the caller's own.
// Text that goes into the document is escaped, so a path holding "&" or "<" stays a path.
#include <string>
#include <string_view>
#include <vector>

namespace plist {

// `text` with the characters XML gives a meaning of their own written as entities.
std::string escaped(std::string_view text);

// A whole plist document: Label, ProgramArguments (`argv`), then `moreKeys`, which is already XML
// (one "\t<key>…</key>\n\t<…>\n" entry after another).
std::string job(std::string_view label, const std::vector<std::string>& argv, std::string_view moreKeys);

}  // namespace plist
