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
};

const RouteCommands& routeCommands(RouteTool tool);

}  // namespace peerroute::detail
