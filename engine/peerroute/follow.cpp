/*
 * Turns the route tool's listing into a picture of the network and compares it with the pinned set
 * to decide whether routes must move. CurrentNetwork runs the tool and passes its output to
 * ReadNetworkView; PlanFollow picks the action from that view, and KeysToRepin narrows a re-pin to
 * the stale keys. No state is kept here, and gateways are compared as text.
 */
#include "peerroute/follow.h"

#include <algorithm>

#include "base/ipaddr.h"
#include "base/netif.h"
#include "base/process.h"
#include "base/strings.h"
#include "netmon/gateway.h"
#include "peerroute/routetool.h"

namespace peerroute {
namespace {

// "a.b.c.d" or "a.b.c.d/32" as the key of a host route; empty for anything else.
std::string hostKey(std::string_view destination) {
  std::string_view addr = destination;
  if (addr.ends_with("/32")) addr.remove_suffix(3);
  auto parsed = ipaddr::parse(addr);
  return parsed && parsed->is4() ? parsed->text() + "/32" : std::string();
}

bool isRejectType(std::string_view word) {
  return word == "unreachable" || word == "blackhole" || word == "prohibit";
}

void readLinuxHostRoutes(std::string_view listing, std::map<std::string, std::string>& out) {
  for (const auto& line : str::split(listing, "\n")) {
    auto f = str::fields(line);
    // The route behind a pin is not the pin: without the pin, the address has no route of ours.
    if (detail::isFailRoute(f)) continue;
    if (f.size() >= 2 && isRejectType(f[0])) {
      if (auto key = hostKey(f[1]); !key.empty()) out[key] = std::string(kRejected);
    } else if (f.size() >= 3 && f[1] == "via") {
      if (auto key = hostKey(f[0]); !key.empty()) out[key] = f[2];
    }
  }
}

// Destination Gateway Flags Netif: "H" a host route, "R" reject, "B" blackhole, "G" via a gateway.
void readMacHostRoutes(std::string_view listing, std::map<std::string, std::string>& out) {
  for (const auto& line : str::split(listing, "\n")) {
    auto f = str::fields(line);
    if (f.size() < 4 || f[2].find('H') == std::string::npos) continue;
    auto key = hostKey(f[0]);
    if (key.empty()) continue;
    // Tested before "G", because a reject route can carry a gateway too: flags "UGHRS" must read
    // as rejected.
    if (f[2].find_first_of("RB") != std::string::npos) {
      out[key] = std::string(kRejected);
    } else if (f[2].find('G') != std::string::npos) {
      out[key] = f[1];
    }
  }
}

}  // namespace

NetworkView ReadNetworkView(std::string_view listing, RouteTool tool, std::string_view tunnel) {
  NetworkView view;
  auto routes =
      tool == RouteTool::MacOS ? netmon::ParseNetstatRoutes(listing) : netmon::ParseIpRoutes(listing);
  // A default route on a link without carrier is listed, but carries nothing: not usable.
  std::erase_if(routes, [](const netmon::Route& r) { return r.linkDown; });
  if (auto gw = netmon::ChooseDefaultGateway(routes, tunnel)) {
    view.gateway = *gw;
    // The choice yields only an address, so its interface is looked up again under the same tunnel
    // exclusion.
    auto used = std::find_if(routes.begin(), routes.end(), [&](const netmon::Route& r) {
      return r.destination == "0.0.0.0/0" && r.gateway == *gw && r.device != tunnel;
    });
    if (used != routes.end()) view.device = used->device;
  }
  // Host routes come from the raw listing, so one on a link without carrier still counts as
  // present.
  if (tool == RouteTool::MacOS) {
    readMacHostRoutes(listing, view.hostRoutes);
  } else {
    readLinuxHostRoutes(listing, view.hostRoutes);
  }
  return view;
}

Result<NetworkView> CurrentNetwork(const std::string& tunnel) {
  const RouteTool tool = detail::currentRouteTool();
  proc::Options opts;
  opts.argv = detail::followCommands(tool).list();
  opts.out = proc::Output::Pipe;
  auto r = proc::run(std::move(opts));
  if (!r) return fail(r.error());
  // A failed listing must stay an error: an empty view would make PlanFollow reject every pin.
  if (auto st = r->asStatus(); !st) return fail(Error("list routes: " + st.error().message(), st.error()));
  NetworkView view = ReadNetworkView(r->output, tool, tunnel);
  if (!view.device.empty()) view.localAddress = netif::ipv4Address(view.device);
  return view;
}

FollowAction PlanFollow(const PinnedRoutes& pinned, const NetworkView& now) {
  if (pinned.keys.empty()) return FollowAction::None;
  const std::string want = now.gateway.empty() ? std::string(kRejected) : now.gateway;
  const bool allThere = std::all_of(pinned.keys.begin(), pinned.keys.end(), [&](const std::string& key) {
    auto found = now.hostRoutes.find(key);
    return found != now.hostRoutes.end() && found->second == want;
  });
  // The record must agree as well as the table; otherwise the action still runs, so that RejectAll
  // or Repin updates it.
  if (now.gateway.empty()) return allThere && pinned.rejected ? FollowAction::None : FollowAction::Reject;
  return allThere && !pinned.rejected && pinned.gateway == now.gateway ? FollowAction::None
                                                                       : FollowAction::Repin;
}

}  // namespace peerroute

namespace peerroute {

std::vector<std::string> KeysToRepin(const PinnedRoutes& pinned, const NetworkView& now) {
  std::vector<std::string> keys;
  for (const auto& key : pinned.keys) {
    auto found = now.hostRoutes.find(key);
    // Repin ends reject mode for the whole set, so no key may be left out then. Otherwise the list
    // can be empty, and Repin still records the new gateway.
    if (pinned.rejected || found == now.hostRoutes.end() || found->second != now.gateway) keys.push_back(key);
  }
  return keys;
}

}  // namespace peerroute
