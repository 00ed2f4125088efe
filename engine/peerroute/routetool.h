#pragma once
// The three route commands in the words of each platform's tool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peerroute/peerroute.h"

namespace peerroute::detail {

struct RouteCommands {
  std::vector<std::string> (*readDefault)();
  // The gateway in the read command's output, exactly as printed, or nothing.
  std::optional<std::string> (*gatewayIn)(std::string_view output);
  std::vector<std::string> (*add)(const std::string& addr, const std::string& gateway);
  std::vector<std::string> (*del)(const std::string& addr);
  // The host route for one address, and its gateway in that command's output ("" for none).
  std::vector<std::string> (*showHost)(const std::string& addr);
  std::string (*hostGatewayIn)(std::string_view output, const std::string& addr);
  // One process that reads one route command per input line, or none (nullptr) where the tool has
  // no such mode; every line is tried even when an earlier one fails. The lines that add and
  // delete a host route in it.
  std::vector<std::string> (*batch)();
  std::string (*batchAddLine)(const std::string& addr, const std::string& gateway);
  std::string (*batchDelLine)(const std::string& addr);
  // What the batch said about each of its `lines` input lines: empty for a line that worked, else
  // its message. Nullopt when the output names no line at all (the batch itself did not run).
  std::optional<std::vector<std::string>> (*batchMessages)(std::string_view output, size_t lines);
  // A command of this tool as a line of its batch mode (the tool's own name and options left out).
  std::string (*lineOf)(const std::vector<std::string>& argv);
  // The route kept behind each pin that fails the packets to its address once the pin is gone (a
  // link that goes down takes its routes with it, and the tunnel's default route would take over):
  // one that no link change removes, with a higher metric than the pin, so the pin wins while it
  // is there. Its metric, or 0 where the tool cannot hold a second route to one destination
  // (macOS: one route per destination); its add (or replace) and its delete.
  uint32_t failMetric;
  std::vector<std::string> (*addFail)(const std::string& addr);
  std::vector<std::string> (*delFail)(const std::string& addr);
};

const RouteCommands& routeCommands(RouteTool tool);

// Whether the words of one route listing line (`ip route`) are a fail route kept behind a pin.
bool isFailRoute(const std::vector<std::string>& fields);

// The commands that move pinned routes in place when the network changes. Each one replaces the
// route it names, so that the address never goes without a route of ours (a moment without one
// sends its packets into the tunnel). An empty vector: the step does not exist on this platform.
struct FollowCommands {
  // The whole main table, in the listing that ReadNetworkView understands.
  std::vector<std::string> (*list)();
  // The host route for `addr` through `gateway`, replacing whatever host route it has.
  std::vector<std::string> (*repoint)(const std::string& addr, const std::string& gateway);
  // The same where no host route exists (macOS: "change" needs one).
  std::vector<std::string> (*addVia)(const std::string& addr, const std::string& gateway);
  // A reject route for `addr`, replacing whatever host route it has; and its form as a new route.
  std::vector<std::string> (*reject)(const std::string& addr);
  std::vector<std::string> (*addReject)(const std::string& addr);
  // Whether a reject route must be deleted before a route via a gateway can take its place.
  bool rejectNeedsDelete;
};

const FollowCommands& followCommands(RouteTool tool);

}  // namespace peerroute::detail
