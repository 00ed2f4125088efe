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
  // Many host routes added by one process that reads one add per input line, or none (nullptr)
  // where the tool has no such mode. Every line is tried even when an earlier one fails.
  std::vector<std::string> (*batchAdd)();
  std::string (*batchAddLine)(const std::string& addr, const std::string& gateway);
  // What the batch said about each of its `lines` input lines: empty for a line that worked, else
  // its message. Nullopt when the output names no line at all (the batch itself did not run).
  std::optional<std::vector<std::string>> (*batchMessages)(std::string_view output, size_t lines);
};

const RouteCommands& routeCommands(RouteTool tool);

}  // namespace peerroute::detail
