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
};

const RouteCommands& routeCommands(RouteTool tool);

}  // namespace peerroute::detail
