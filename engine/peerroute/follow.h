#pragma once
// Following the network: what the routing table says now, and what the pinned routes need for it.
// The engine's event loop reads the table again whenever the route monitor reports a change (and
// every now and then, since Linux drops a link's routes without a word per route), and this decides
// whether the pinned routes must move: to the gateway the system now uses, or, with none usable,
// to reject routes. Reading and deciding are pure, so both platforms' rules can be checked here.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "peerroute/peerroute.h"

namespace peerroute {

struct NetworkView {
  // The gateway of the default route that traffic outside the tunnel uses (the tunnel's own routes
  // and routes on a link without carrier passed over), and its interface; empty when there is none.
  std::string gateway;
  std::string device;
  std::string localAddress;  // the device's IPv4 address, when known
  // The host routes of the main table: "a.b.c.d/32" → its gateway, or kRejected.
  std::map<std::string, std::string> hostRoutes;
  bool operator==(const NetworkView&) const = default;
};

// The view in a listing of the main table: `ip -4 route show table main` (Linux) or
// `netstat -rn -f inet` (macOS). The local address is not in it and stays empty.
NetworkView ReadNetworkView(std::string_view listing, RouteTool tool, std::string_view tunnel);

// Lists the system's table with its route tool and reads it, local address included.
Result<NetworkView> CurrentNetwork(const std::string& tunnel);

enum class FollowAction {
  None,    // every pinned route is where it should be
  Repin,   // a gateway is usable and some route does not go through it (moved, gone, rejected)
  Reject,  // no usable gateway, and some route is not a reject route yet
};

FollowAction PlanFollow(const PinnedRoutes& pinned, const NetworkView& now);

// The pinned keys whose route in `now` does not go through its gateway (all of them while the
// pins are reject routes): what a re-pin has to move, and nothing that is right already.
std::vector<std::string> KeysToRepin(const PinnedRoutes& pinned, const NetworkView& now);

}  // namespace peerroute
