#pragma once
// Name resolution for one run (dns/dns.h does the work). When the key's configuration names DNS
// servers, the system asks them, through the tunnel, from the moment the tunnel is up until the
// teardown, also while the connected phase brings a dead tunnel up again or waits for a network:
// no lookup may fall back to the LAN's resolver meanwhile. Those servers are never pinned outside
// the tunnel; the LAN's resolvers stay pinned for the relay client alone, which is handed them.
// -lan-dns, or a configuration without DNS, leaves the system's resolvers alone.
//
// Every step is in run/state.json before it runs, so recovery and -cleanup can put the system's
// own configuration back after a crash. The resolvers a user's configuration asks for are never
// silently missing: a failure to apply them ends the run.
#include <string>
#include <vector>

#include "base/error.h"

namespace app {

// Before the run changes anything: takes the key configuration's DNS settings (unless `lanDNS`)
// and says which applies. An invalid setting is an error: nothing would stop the LAN's resolver
// from seeing every name.
Status chooseTunnelDNS(const std::string& keyConf, bool lanDNS);

// Whether the system resolves through the tunnel in this run.
bool dnsThroughTunnel();

// The resolvers the relay client uses and that are pinned outside the tunnel: the LAN's (as the
// system had them before us, or as it has them now), then the public ones, without any of the
// tunnel's.
std::vector<std::string> relayResolvers();

// After wg-quick brought `tunnel` up (the first time, or again): the system resolves through the
// tunnel's servers, and the log says so once. Nothing to do without them.
Status useTunnelDNS(const std::string& tunnel);

// The network follower's half: a resolver configuration someone else wrote while connected (a DHCP
// renewal) is kept as the one to restore, and ours is applied again.
void followTunnelDNS();

// Puts the system's own configuration back; what could not be undone stays in the record.
void restoreTunnelDNS();

}  // namespace app
