#pragma once
// Which gateway leads to the LAN's way out, read from the system's route listing. The tunnel's own
// routes must not answer: wg-quick on Linux keeps its default route in a table of its own (so the
// main table still names the LAN gateway), but on macOS it covers the whole address space with
// 0/1 and 128.0/1 through the utun and any tool may add a default through the tunnel. So every route
// through the tunnel's interface is passed over, and of the rest the one the kernel would use wins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netmon {

struct Route {
  std::string destination;  // as listed; the default route always as "0.0.0.0/0"
  std::string gateway;      // a dotted IPv4 address, or empty for a route to an interface only
  std::string device;       // the interface
  uint32_t metric = 0;      // Linux only; lower wins
  bool linkDown = false;    // Linux: the interface has lost its carrier, the route carries nothing
  bool scoped = false;      // macOS: bound to its interface ("I"), used only by sockets bound there
};

// The routes in the output of `ip -4 route show` (any selection of the main table). A route with
// several next hops is listed with its first one; routes that are not unicast (unreachable,
// blackhole…) are left out.
std::vector<Route> ParseIpRoutes(std::string_view text);
// The routes in the output of `netstat -rn -f inet` (macOS).
std::vector<Route> ParseNetstatRoutes(std::string_view text);

// The gateway of the default route the system would use for traffic outside the tunnel: default
// routes with a gateway and not through `tunnel`, those whose link is up first, unscoped before
// scoped, then the lowest metric, then the first listed. Nullopt when there is none.
std::optional<std::string> ChooseDefaultGateway(const std::vector<Route>& routes, std::string_view tunnel);

}  // namespace netmon
