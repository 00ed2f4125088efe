#pragma once
// Why a connection failed, as a closed set. The engine names the cause where it meets the failure
// (an Error carries it), the state it publishes carries it, and the panel words its message from
// it: no reader ever has to find the cause again in the text of a message.
#include <optional>
#include <string_view>

namespace conn {

enum class Cause {
  Other,                   // none of the below: the message says what happened
  WrongCredentials,        // the panel rejected the login
  PasswordNeeded,          // no password given and no saved session to use instead
  PanelUnreachable,        // the panel could not be reached and no cache could stand in
  KeyNotFound,             // the account (or the cache) has no key of the name asked for
  WireGuardMissing,        // no WireGuard tools on this machine
  RelayClientUnavailable,  // the relay client could not be found, downloaded or started
  RelayNotReady,           // the relay client did not become ready in time, or ended early
  TunnelFailed,            // the tunnel could not be brought up (or up again)
  ProtectionFailed,        // the leak protection could not be put in place
  NotPermitted,            // the system refused: the tunnel needs administrator rights
  InvalidSettings,         // the run's own arguments or settings cannot work
};

// The cause's word on the wire ("wrong credentials", "key not found", …).
std::string_view causeName(Cause cause);
// The cause a word names; nullopt for a word this build does not know.
std::optional<Cause> causeFromName(std::string_view name);

}  // namespace conn
