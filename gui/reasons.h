#pragma once
// Why a connection failed, in words the user can act on. The engine ends a failed run with one
// line "[cli] error: <text>"; for the causes a user meets most often the panel shows its own
// sentence in the window's language, and the engine's text for everything else.
#include <string>
#include <string_view>
#include <vector>

namespace reasons {

enum class Cause {
  Other,             // none of the below: the engine's own text is shown
  WrongPassword,     // the panel rejected the login
  PasswordNeeded,    // no password typed and no saved session to use instead
  PanelUnreachable,  // sign-in could not reach the panel and no cache could stand in
  NoSuchKey,         // the account (or the cache) has no key of the name asked for
  NotPermitted,      // the system refused: the tunnel needs administrator rights
  RelayNotReady,     // the relay client did not become ready in time, or ended early
  WireGuardMissing,  // neither wg-quick nor the WireGuard application was found
};

struct Reason {
  Cause cause = Cause::Other;
  std::string engineText;  // the engine's own words, shown for Cause::Other
};

// `fatal` is the text after "[cli] error: " of the run's fatal line, or for a run without one what
// the panel knows (a start failure, an exit status). `output` is the run's latest output lines:
// tools such as wg-quick say "must be run as root" in lines of their own, while the fatal line
// only says that they failed.
Reason explain(std::string_view fatal, const std::vector<std::string>& output);

// The text after "[cli] error: " (any letter case) in `line`, trimmed; empty when there is none.
std::string fatalText(std::string_view line);

// What the window shows under the word "Error" in `lang`.
std::string display(const Reason& reason, std::string_view lang);

}  // namespace reasons
