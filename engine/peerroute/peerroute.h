#pragma once
// Host routes through the LAN gateway for the hosts that carry the tunnel itself (the relay peer,
// the TURN/STUN servers the relay client talks to, the DNS servers), so that they stay reachable
// outside the tunnel. Every route added is remembered and deleted again by Clear.
//
// The relay client names its servers in its output, sometimes the same one many times a second.
// Its lines only queue addresses: one worker thread adds the queued routes, one batch per burst of
// lines (one run of the route tool where it has a batch mode), so that reading the client's output
// never waits for a route command. Pins that a step needs before it goes on (the relay peer, the
// DNS servers) are synchronous.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peerroute/lines.h"

namespace peerroute {

// Records the LAN default gateway. Call it before the tunnel exists.
Status SnapshotGateway();
// Pins the address of a peer host given as a name or an address, with or without a port.
Status PinHost(const std::string& host);
// The address that PinHost pins for `host`: an address literal as it is, a name resolved.
Result<std::string> HostAddress(const std::string& host);
// Pins one IPv4 address (an IPv6 address is accepted and left alone).
Status PinIP(const std::string& address);
// Pins several addresses as one change: the record hears of all of them at once, before any of
// their routes exists, and one run of the route tool adds them where it can. One result per
// address, in order, each as PinIP would give it.
std::vector<Status> PinIPs(const std::vector<std::string>& addresses);
// Queues every address that one output line of the relay client mentions and returns at once.
// An address queued in the last 5 s is not queued again: adding it again only repairs a route
// that went away, and the route monitor notices that on its own. Failures are only logged.
void NoteFreeTurnLine(std::string_view line);
// Waits until every address queued before the call has been tried, at most `limit`, and not
// past a shutdown request; false when it stopped waiting before that.
bool WaitQueuedPins(std::chrono::milliseconds limit);
// Deletes every pinned route and forgets the gateway. What is still queued is dropped and a batch
// in flight ends first, so nothing queued before Clear returns is added after it.
void Clear();

// Deletes one host route ("a.b.c.d/32") that this process did not pin: the undo of a crashed run.
// A route that is not there counts as deleted.
Status DeleteHostRoute(const std::string& key);
// Deletes the fail route kept behind a pin that this process did not make, made with `metric`
// (nothing to do for 0). One that is not there counts as deleted.
Status DeleteFailRoute(const std::string& key, uint32_t metric);
// The gateway of the host route for `key` ("a.b.c.d/32"); empty when there is no such route.
Result<std::string> HostRouteGateway(const std::string& key);

// What is pinned right now, for whoever must be able to undo it after a crash. A route that is
// being added is listed already.
struct PinnedRoutes {
  std::string gateway;
  std::vector<std::string> keys;  // "a.b.c.d/32", sorted
  // While the routes move from one gateway to another, the one they leave: some may still use it.
  std::string formerGateway;
  // The keys are reject routes (or becoming ones): there is no usable gateway right now.
  bool rejected = false;
  // Behind each key, a route of this metric that fails its packets once the pin is gone (0: none).
  uint32_t failMetric = 0;
};
PinnedRoutes Pinned();
// Called (outside the package lock, on the thread that made the change) after a key was added to
// or removed from the pinned set. An empty function removes the hook.
void SetPinnedHook(std::function<void()> hook);

// What HostRouteGateway says of a reject (or blackhole) route.
inline constexpr std::string_view kRejected = "reject";

// Following the network. Each keeps the pinned set and moves its routes in place, one command per
// address that replaces the route there, so that an address is never without a route of ours.
//
// Points every pinned route at `gateway` (which becomes the pinned gateway) and leaves the reject
// mode. Returns how many routes now go through it; a route that failed is logged and stays pinned,
// for the next attempt to try again.
size_t Repin(const std::string& gateway);
// The same for `keys` alone (pinned ones): those whose route does not go through `gateway` yet.
size_t Repin(const std::string& gateway, const std::vector<std::string>& keys);
// Turns every pinned route into a reject route, for a network without a usable gateway: the
// packets to those addresses then fail at once instead of following the tunnel's default route
// into the tunnel itself. The gateway is kept for Repin to compare. Returns how many were made.
size_t RejectAll();

// How the system's route tool is spoken. The build's platform is the default; both exist
// everywhere so that each can be tested on any machine.
enum class RouteTool { MacOS, Linux };
RouteTool systemRouteTool();

namespace detail {
// Switches the route tool for the rest of the process; returns the previous one.
RouteTool useRouteTool(RouteTool tool);
RouteTool currentRouteTool();
}  // namespace detail

}  // namespace peerroute
