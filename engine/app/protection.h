#pragma once
// Leak protection for one run (firewall/firewall.h has the rules themselves). Applied once the
// tunnel is up, applied again to each tunnel the connected phase brings up after the old one died,
// kept in step with the pinned addresses in strict mode, and removed in the teardown. Every step
// is in run/state.json before it runs, so recovery and -cleanup can undo it after a crash.
//
// The protection a user asked for is never silently missing: a failure to apply it ends the run.
// An address that could not join strict mode's allowed set is only logged: it stays blocked, which
// is the safe side.
#include <string>

#include "base/error.h"

namespace app {

struct ProtectionChoice {
  bool keepIPv6 = false;
  bool strict = false;
};

// Before the run changes anything: whether the tools the chosen protection needs are installed.
Status checkProtectionTools(const ProtectionChoice& choice);

// After wg-quick brought `tunnel` up: applies the protection and logs "[cli] leak protection: …"
// (or "[cli] leak protection off: …" when the choice leaves nothing to apply).
Status protectTunnel(const std::string& tunnel, const ProtectionChoice& choice);

// After the connected phase brought `tunnel` up again: moves the blackhole route to the table the
// new wg-quick chose, drops the rules the dead one left, and reloads the filter for the new
// interface. Does nothing when nothing was applied.
Status reprotectTunnel(const std::string& tunnel);

// The peerroute hook's half: strict mode's allowed set becomes the pinned set, and its LAN rules
// follow the network the pinned routes' gateway is on.
void followPins();

// Undoes what is applied; what could not be undone stays in the record for -cleanup.
void removeProtection();

}  // namespace app
